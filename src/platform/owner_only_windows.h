// The Windows form of modes 0700 and 0600: a security descriptor that lets
// the current user alone in, for files and folders made private.
#pragma once

#include <windows.h>
// after windows.h, which they need
#include <sddl.h>

#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/os_error_windows.h"

namespace tessarock {

struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// A security descriptor whose protected DACL lets the current user alone in
// (the Windows form of modes 0700 and 0600): nothing is inherited from the
// parent directory, and for a directory the entry passes on to what is
// created inside it.
class OwnerOnly final {
 public:
  static Result<OwnerOnly> make(bool directory) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
      return fail(osError("OpenProcessToken", GetLastError()));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const BOOL ok = GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok) return fail(osError("GetTokenInformation", err));
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
      return fail(osError("ConvertSidToStringSid", GetLastError()));
    const std::wstring sddl =
        std::wstring(L"D:P(A;") + (directory ? L"OICI" : L"") + L";FA;;;" + sid + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
      return fail(osError("ConvertStringSecurityDescriptor", GetLastError()));
    OwnerOnly o;
    o.sd_.reset(sd);
    o.attrs_.nLength = sizeof o.attrs_;
    o.attrs_.lpSecurityDescriptor = sd;
    o.attrs_.bInheritHandle = FALSE;
    return o;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

 private:
  std::unique_ptr<void, LocalDeleter> sd_;
  SECURITY_ATTRIBUTES attrs_{};
};

}  // namespace tessarock
