#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/control_endpoint.h"
#include "platform/files.h"
#include "platform/os_error_windows.h"
#include "platform/random.h"
#include "platform/state_files.h"
#include "platform/wide.h"

namespace tessarock {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kMarkerSuffix = ".pipe";
constexpr std::string_view kPipePrefix = R"(\\.\pipe\tessarock-worker-)";
constexpr DWORD kPipeBuffer = 64 * 1024;

DWORD millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 60000));
}

class Handle final {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool open() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The user the token belongs to, as a SID copied out of it.
Result<std::vector<unsigned char>> tokenUser(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return fail(osError("control endpoint: token user", GetLastError()));
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<unsigned char> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid))
    return fail(osError("control endpoint: copy SID", GetLastError()));
  return copy;
}

Result<std::vector<unsigned char>> processUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token))
    return fail(osError("control endpoint: open token", GetLastError()));
  Handle own(token);
  return tokenUser(token);
}

// One overlapped read or write on `h`, given up at `deadline` (the request
// is then cancelled). The bytes moved, or 0 for an end or a failure.
DWORD transfer(HANDLE h, bool write, void* data, DWORD size, Clock::time_point deadline) {
  OVERLAPPED ov{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.open()) return 0;
  ov.hEvent = event.get();
  DWORD moved = 0;
  const BOOL done =
      write ? WriteFile(h, data, size, nullptr, &ov) : ReadFile(h, data, size, nullptr, &ov);
  if (!done && GetLastError() != ERROR_IO_PENDING) return 0;
  if (WaitForSingleObject(ov.hEvent, millisLeft(deadline)) != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &moved, TRUE);
    return 0;
  }
  if (!GetOverlappedResult(h, &ov, &moved, FALSE)) return 0;
  return moved;
}

bool sendAll(HANDLE h, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const DWORD n =
        transfer(h, true, const_cast<char*>(data.data()),
                 static_cast<DWORD>(std::min<std::size_t>(data.size(), kPipeBuffer)), deadline);
    if (n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

ControlRequest readLine(HANDLE h, std::size_t max, Clock::time_point deadline) {
  ControlRequest got;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    if (millisLeft(deadline) == 0) {
      got.kind = ControlRequest::Kind::kTimedOut;
      return got;
    }
    const DWORD n = transfer(h, false, chunk, sizeof chunk, deadline);
    if (n == 0) {
      if (millisLeft(deadline) == 0) {
        got.kind = ControlRequest::Kind::kTimedOut;
      } else if (!buffer.empty()) {
        got.kind = ControlRequest::Kind::kLine;
        got.line = std::move(buffer);
      }
      return got;
    }
    buffer.append(chunk, n);
    const auto end = buffer.find('\n');
    if (end != std::string::npos && end <= max) {
      buffer.resize(end);
      if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
      got.kind = ControlRequest::Kind::kLine;
      got.line = std::move(buffer);
      return got;
    }
    if (buffer.size() > max) {
      got.kind = ControlRequest::Kind::kTooLong;
      return got;
    }
  }
}

// The security of the pipe: full access for the current user alone, no
// inherited entries.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
  ~PipeSecurity() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
};

Status makeSecurity(PipeSecurity& out, const std::vector<unsigned char>& user) {
  LPWSTR sidText = nullptr;
  if (!ConvertSidToStringSidW(const_cast<unsigned char*>(user.data()), &sidText))
    return fail(osError("control endpoint: SID", GetLastError()));
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sidText) + L")";
  LocalFree(sidText);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &out.descriptor, nullptr))
    return fail(osError("control endpoint: security descriptor", GetLastError()));
  out.attributes.nLength = sizeof out.attributes;
  out.attributes.lpSecurityDescriptor = out.descriptor;
  out.attributes.bInheritHandle = FALSE;
  return {};
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Opens the client's end of the pipe `name`; a busy one is waited for
// until `deadline`.
Result<Handle> openPipe(const std::string& name, Clock::time_point deadline) {
  const std::wstring wide = widen(name);
  for (;;) {
    Handle h(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                         nullptr));
    if (h.open()) return h;
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY && millisLeft(deadline) > 0) {
      WaitNamedPipeW(wide.c_str(), std::max<DWORD>(millisLeft(deadline), 1));
      continue;
    }
    if (err == ERROR_FILE_NOT_FOUND)
      return fail(Error("the worker no longer listens at " + name, ErrorKind::kNotSent));
    return fail(osError("control endpoint: open " + name, err));
  }
}

bool isMarkerName(const std::string& name, std::int64_t& pid) {
  if (name.size() <= kMarkerSuffix.size() || !name.ends_with(kMarkerSuffix)) return false;
  const std::string digits = name.substr(0, name.size() - kMarkerSuffix.size());
  if (digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  pid = std::stoll(digits);
  return true;
}

}  // namespace

std::int64_t thisProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

struct ControlListener::Impl {
  std::string address;
  std::string marker;
  std::vector<unsigned char> user;
  PipeSecurity security;
  // The instance that waits for the next client.
  Handle waiting;
  Handle stopEvent;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;

  // A new instance of the pipe; the first one refuses a name someone else
  // already holds.
  Handle instance(bool first) {
    return Handle(CreateNamedPipeW(
        widen(address).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &security.attributes));
  }
};

ControlListener::ControlListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlListener::~ControlListener() {
  if (!impl_) return;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->active == 0; });
  }
  DeleteFileW(widen(impl_->marker).c_str());
}

Result<std::unique_ptr<ControlListener>> ControlListener::open(const std::string& stateDir) {
  const std::string dir = joinPath(stateDir, "control");
  TRY(makePrivateDirs(dir));
  auto impl = std::make_unique<Impl>();
  auto user = processUser(GetCurrentProcess());
  if (!user) return fail(user.error());
  impl->user = std::move(*user);
  TRY(makeSecurity(impl->security, impl->user));
  // A random part: the pipe namespace is the whole computer's, and a name
  // nobody can guess cannot be taken first.
  impl->address =
      std::string(kPipePrefix) + std::to_string(GetCurrentProcessId()) + "-" + hex(randomBytes(12));
  impl->waiting = impl->instance(true);
  if (!impl->waiting.open())
    return fail(osError("control endpoint: create pipe " + impl->address, GetLastError()));
  impl->stopEvent = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->stopEvent.open()) return fail(osError("control endpoint: event", GetLastError()));
  const std::string name = std::to_string(GetCurrentProcessId()) + std::string(kMarkerSuffix);
  auto written = writeClaimedFile(dir, name, impl->address);
  if (!written) return fail(written.error());
  impl->marker = joinPath(dir, name);
  return std::unique_ptr<ControlListener>(new ControlListener(std::move(impl)));
}

void ControlListener::serve(const std::function<std::string(const ControlRequest&)>& handle,
                            const ControlServeLimits& limits) {
  Impl& s = *impl_;
  const std::size_t most = std::max<std::size_t>(limits.maxClients, 1);
  Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (connected.open() && s.waiting.open()) {
    {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return s.active < most; });
    }
    OVERLAPPED ov{};
    ResetEvent(connected.get());
    ov.hEvent = connected.get();
    bool ready = false;
    if (ConnectNamedPipe(s.waiting.get(), &ov)) {
      ready = true;
    } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
      ready = true;
    } else if (GetLastError() == ERROR_IO_PENDING) {
      const HANDLE both[2] = {connected.get(), s.stopEvent.get()};
      const DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0) {
        CancelIoEx(s.waiting.get(), &ov);
        DWORD ignored = 0;
        GetOverlappedResult(s.waiting.get(), &ov, &ignored, TRUE);
        break;
      }
      DWORD ignored = 0;
      ready = GetOverlappedResult(s.waiting.get(), &ov, &ignored, FALSE) != 0;
    }
    // The next instance before this one is handed on, so that a client
    // never finds no instance at all and takes the worker for gone.
    Handle client = std::move(s.waiting);
    s.waiting = s.instance(false);
    if (!ready) continue;
    ULONG clientPid = 0;
    bool sameUser = false;
    if (GetNamedPipeClientProcessId(client.get(), &clientPid)) {
      Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, clientPid));
      if (process.open()) {
        auto peer = processUser(process.get());
        sameUser = peer && EqualSid(peer->data(), s.user.data());
      }
    }
    if (!sameUser) {
      DisconnectNamedPipe(client.get());
      continue;
    }
    {
      std::lock_guard lock(s.mutex);
      ++s.active;
    }
    std::thread([&s, &handle, limits, pipe = std::move(client)]() mutable {
      const auto readBy = Clock::now() + limits.readTimeout;
      const ControlRequest request = readLine(pipe.get(), kControlMaxLine, readBy);
      if (request.kind != ControlRequest::Kind::kClosed) {
        const std::string reply = handle(request) + "\n";
        const auto writeBy = Clock::now() + limits.writeTimeout;
        if (sendAll(pipe.get(), reply, writeBy)) {
          // What a client still sends is read and dropped, so that its
          // writes end and it gets to read the answer.
          char chunk[16384];
          if (request.kind == ControlRequest::Kind::kTooLong)
            while (transfer(pipe.get(), false, chunk, sizeof chunk, writeBy) > 0) {
            }
          FlushFileBuffers(pipe.get());
        }
      }
      DisconnectNamedPipe(pipe.get());
      pipe.reset();
      std::lock_guard lock(s.mutex);
      --s.active;
      s.changed.notify_all();
    }).detach();
  }
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.active == 0; });
}

void ControlListener::close() { SetEvent(impl_->stopEvent.get()); }

const std::string& ControlListener::address() const { return impl_->address; }

Result<std::vector<ControlEndpoint>> runningControlEndpoints(const std::string& stateDir) {
  const std::string dir = joinPath(stateDir, "control");
  std::vector<ControlEndpoint> found;
  const DWORD attributes = GetFileAttributesW(widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return found;
    return fail(osError("control endpoints: " + dir, err));
  }
  auto names = listFiles(dir);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    std::int64_t pid = 0;
    if (!isMarkerName(name, pid)) continue;
    const std::string marker = joinPath(dir, name);
    auto address = readFile(marker);
    // Being written this instant, or not ours to read: not a worker yet.
    if (!address || !address->starts_with(kPipePrefix)) continue;
    auto probe = openPipe(*address, Clock::now() + milliseconds(500));
    if (probe) {
      found.push_back({pid, *address});
    } else if (probe.error().kind() == ErrorKind::kNotSent) {
      // Nobody listens: the worker was killed and left its marker behind.
      DeleteFileW(widen(marker).c_str());
    }
  }
  std::sort(found.begin(), found.end(),
            [](const ControlEndpoint& a, const ControlEndpoint& b) { return a.pid < b.pid; });
  return found;
}

Result<std::string> controlExchange(const std::string& address, std::string_view request,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto pipe = openPipe(address, deadline);
  if (!pipe) return fail(pipe.error());
  std::string line(request);
  line += '\n';
  if (!sendAll(pipe->get(), line, deadline))
    return fail("control endpoint: the worker took no request");
  const ControlRequest reply = readLine(pipe->get(), kControlMaxLine, deadline);
  switch (reply.kind) {
    case ControlRequest::Kind::kLine:
      return reply.line;
    case ControlRequest::Kind::kTooLong:
      return fail("control endpoint: the reply is too long");
    case ControlRequest::Kind::kTimedOut:
      return fail("control endpoint: no reply within " + std::to_string(timeout.count()) + " ms");
    case ControlRequest::Kind::kClosed:
      break;
  }
  return fail("control endpoint: the worker closed without a reply");
}

}  // namespace tessarock
