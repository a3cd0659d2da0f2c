/*
 * Implements the endpoint over named pipes with overlapped I/O, so that each wait can end at a
 * deadline or a stop event. ControlListener::open creates the first pipe instance under a random
 * name and then writes that name to a marker file, from which clients learn the address. serve
 * waits on one instance at a time, creates its successor, compares the client's user with its own
 * and passes the connection to ControlClients. Reads and writes on both ends go through transfer,
 * which does not return while the system may still touch its buffers.
 */
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>

#include "platform/control_connection.h"
#include "platform/control_endpoint.h"
#include "platform/files.h"
#include "platform/os_error_windows.h"
#include "platform/random.h"
#include "platform/state_files.h"
#include "platform/wide.h"

namespace tessarock {
namespace {

using Clock = ControlClock;
using std::chrono::milliseconds;

// Also the test by which controlFileAddress tells a finished marker file from other content.
constexpr std::string_view kPipePrefix = R"(\\.\pipe\tessarock-worker-)";
// Serves both as the pipe's buffer size and as the cap on one transfer, which keeps the cast from
// size_t to DWORD exact.
constexpr DWORD kPipeBuffer = 64 * 1024;

// At most 60000, so the result can never equal INFINITE.
DWORD millisLeft(Clock::time_point deadline) {
  return static_cast<DWORD>(controlMillisLeft(deadline));
}

// Owns one kernel handle and closes it once. The Windows calls used here report failure in two
// ways, CreateFileW and CreateNamedPipeW by INVALID_HANDLE_VALUE, CreateEventW and OpenProcess by
// null; the constructor turns both into null, so open() is the one test needed.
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
  // This first call is meant to fail; it only reports the size needed. If it gives none, the size
  // stays 0 and the next test catches it.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return fail(osError("control endpoint: token user", GetLastError()));
  // The SID lies inside the buffer, which goes when this function returns, hence the copy below.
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
  // Closes the token on success and failure alike. The process handle stays the caller's.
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
  // A request that completes at once also sets the event, so it takes the same path through the
  // wait and GetOverlappedResult as a pending one.
  if (!done && GetLastError() != ERROR_IO_PENDING) return 0;
  if (WaitForSingleObject(ov.hEvent, millisLeft(deadline)) != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    // Cancelling only asks for the end. TRUE waits until the request is really over; without it
    // the system could still write to `ov` and `data` after this function has returned and the
    // stack is reused.
    GetOverlappedResult(h, &ov, &moved, TRUE);
    return 0;
  }
  if (!GetOverlappedResult(h, &ov, &moved, FALSE)) return 0;
  return moved;
}

bool sendAllTo(HANDLE h, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // The cast is there because transfer also reads into its buffer; a write does not change the
    // data. Of 70000 bytes, the first call offers 65536 and, if all are taken, the second the
    // other 4464.
    const DWORD n =
        transfer(h, true, const_cast<char*>(data.data()),
                 static_cast<DWORD>(std::min<std::size_t>(data.size(), kPipeBuffer)), deadline);
    if (n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// The security of the pipe: full access for the current user alone, no
// inherited entries.
struct PipeSecurity {
  // Owned here and freed by the destructor. The attributes point to it, so this object has to live
  // for as long as new pipe instances are made with them; that is why Impl holds it.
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
  // "D:P" starts an access list that inherits nothing, and its single entry "A;;GA" allows generic
  // full access to this SID. Anyone not on the list is denied.
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sidText) + L")";
  LocalFree(sidText);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &out.descriptor, nullptr))
    return fail(osError("control endpoint: security descriptor", GetLastError()));
  out.attributes.nLength = sizeof out.attributes;
  out.attributes.lpSecurityDescriptor = out.descriptor;
  // Child processes do not inherit the pipe's handle, so they cannot keep it open after the worker
  // has closed it.
  out.attributes.bInheritHandle = FALSE;
  return {};
}

// Two lower-case digits a byte, high half first: 0x3f gives digits[3] and digits[15], "3f". The 12
// random bytes of a pipe name become 24 characters.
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
    // The overlapped flag is what transfer relies on. SECURITY_IDENTIFICATION lets the server
    // learn who the client is, but not act in its name.
    Handle h(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                         nullptr));
    if (h.open()) return h;
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY && millisLeft(deadline) > 0) {
      // The wait only says that an instance was free; another client may take it first, so the
      // open is tried again. The lower bound of 1 matters when the deadline passes between the two
      // calls, as 0 would select the pipe's default time-out.
      WaitNamedPipeW(wide.c_str(), std::max<DWORD>(millisLeft(deadline), 1));
      continue;
    }
    // No instance of that name exists. The kNotSent kind makes runningControlEndpoints remove the
    // marker file.
    if (err == ERROR_FILE_NOT_FOUND)
      return fail(Error("the worker no longer listens at " + name, ErrorKind::kNotSent));
    return fail(osError("control endpoint: open " + name, err));
  }
}

}  // namespace

const std::string_view kControlFileSuffix = ".pipe";

struct ControlConnection::State {
  Handle pipe;
  // The listener's end of the pipe, disconnected before it closes.
  bool served = false;

  // The destructor acts on the pipe, so there must be only one owner: the state is neither copied
  // nor moved, and a ControlConnection moves the pointer to it.
  State(Handle h, bool isServed) : pipe(std::move(h)), served(isServed) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // Runs before the member's own destructor, so the handle is still open here. Disconnecting
    // throws away what the client has not read yet, which is why endReply flushes first.
    if (served) DisconnectNamedPipe(pipe.get());
  }
};

ControlConnection::ControlConnection(std::unique_ptr<State> state) : s_(std::move(state)) {}
ControlConnection::ControlConnection(ControlConnection&& other) noexcept = default;
ControlConnection& ControlConnection::operator=(ControlConnection&& other) noexcept = default;
ControlConnection::~ControlConnection() = default;

Result<ControlConnection> ControlConnection::connect(const std::string& address,
                                                     Clock::time_point deadline) {
  auto pipe = openPipe(address, deadline);
  if (!pipe) return fail(pipe.error());
  return ControlConnection(std::make_unique<State>(std::move(*pipe), false));
}

ControlRead ControlConnection::readSome(char* into, std::size_t room, Clock::time_point deadline) {
  // Checked before reading, so with the deadline already past, no read is started even if data is
  // waiting.
  if (millisLeft(deadline) == 0) return {ControlRead::Kind::kTimedOut, 0};
  const DWORD n = transfer(s_->pipe.get(), false, into,
                           static_cast<DWORD>(std::min<std::size_t>(room, kPipeBuffer)), deadline);
  // transfer returns 0 for an end, a failure and a time-out alike, and only the clock tells the
  // last one apart. A broken pipe therefore counts as an end, and readControlLine keeps an
  // unfinished line it has already received.
  if (n == 0)
    return {millisLeft(deadline) == 0 ? ControlRead::Kind::kTimedOut : ControlRead::Kind::kEnd, 0};
  return {ControlRead::Kind::kData, n};
}

bool ControlConnection::sendAll(std::string_view data, Clock::time_point deadline) {
  return sendAllTo(s_->pipe.get(), data, deadline);
}

void ControlConnection::endReply(bool dropRest, Clock::time_point deadline) {
  // What a client still sends is read and dropped, so that its writes end
  // and it gets to read the answer.
  char chunk[16384];
  if (dropRest)
    while (transfer(s_->pipe.get(), false, chunk, sizeof chunk, deadline) > 0) {
    }
  // Returns once the client has read all that was written. Without it, the disconnect that follows
  // when the connection closes could discard the reply.
  FlushFileBuffers(s_->pipe.get());
}

std::int64_t thisProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

// What open() prepares for serve(), close() and the destructor. `address` is the pipe's name and
// `marker` the path of the file that holds it; `user` is the SID each client is compared with.
struct ControlListener::Impl {
  std::string address;
  std::string marker;
  std::vector<unsigned char> user;
  PipeSecurity security;
  // The instance that waits for the next client.
  Handle waiting;
  // Made as a manual-reset event, so once set it stays set, and a close() that comes before
  // serve() is not lost.
  Handle stopEvent;
  ControlClients clients;

  // A new instance of the pipe; the first one refuses a name someone else
  // already holds.
  Handle instance(bool first) {
    // One instance carries one client, hence a new one for each. On failure the handle is not
    // open, which ends the loop in serve().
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
  // The marker goes only after the last reply is done. The pipe needs no removal of its own, as
  // its name disappears with its last handle.
  impl_->clients.waitUntilIdle();
  DeleteFileW(widen(impl_->marker).c_str());
}

Result<std::unique_ptr<ControlListener>> ControlListener::open(const std::string& stateDir) {
  const std::string dir = joinPath(stateDir, "control");
  TRY(makePrivateDirs(dir));
  auto impl = std::make_unique<Impl>();
  auto user = processUser(GetCurrentProcess());
  if (!user) return fail(user.error());
  impl->user = std::move(*user);
  // Has to come before the first instance, which takes its access list from here.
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
  const std::string name = std::to_string(GetCurrentProcessId()) + std::string(kControlFileSuffix);
  // Written last, when the pipe already exists, so a client that reads the marker finds something
  // to connect to.
  auto written = writeClaimedFile(dir, name, impl->address);
  if (!written) return fail(written.error());
  // Set only now that the file is written; the failures above return before there is a listener
  // whose destructor would delete it.
  impl->marker = joinPath(dir, name);
  return std::unique_ptr<ControlListener>(new ControlListener(std::move(impl)));
}

void ControlListener::serve(const std::function<std::string(const ControlRequest&)>& handle,
                            const ControlServeLimits& limits) {
  Impl& s = *impl_;
  const std::size_t most = std::max<std::size_t>(limits.maxClients, 1);
  Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (connected.open() && s.waiting.open()) {
    // While this waits, a client can already connect to the waiting instance. ConnectNamedPipe
    // then reports ERROR_PIPE_CONNECTED.
    s.clients.waitForPlace(most);
    OVERLAPPED ov{};
    // The event does not reset itself, so it is cleared before it serves another round.
    ResetEvent(connected.get());
    ov.hEvent = connected.get();
    bool ready = false;
    if (ConnectNamedPipe(s.waiting.get(), &ov)) {
      ready = true;
    } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
      // The client came before the call. No event will follow, so there is nothing to wait for.
      ready = true;
    } else if (GetLastError() == ERROR_IO_PENDING) {
      const HANDLE both[2] = {connected.get(), s.stopEvent.get()};
      const DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
      // When both are signalled, the lower index is reported, so a client that connected just
      // before the stop is still taken.
      if (which != WAIT_OBJECT_0) {
        // `ov` lives in this loop's body, so the cancelled request must be finished before leaving
        // it.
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
    // The failed instance closes with `client`, and its successor already waits.
    if (!ready) continue;
    ULONG clientPid = 0;
    bool sameUser = false;
    // From the client's process id to its process, and from there to its token's user. If any step
    // fails, `sameUser` stays false and the client is disconnected unanswered.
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
    s.clients.answer(
        ControlConnection(std::make_unique<ControlConnection::State>(std::move(client), true)),
        handle, limits);
  }
  s.clients.waitUntilIdle();
}

void ControlListener::close() { SetEvent(impl_->stopEvent.get()); }

const std::string& ControlListener::address() const { return impl_->address; }

Result<std::vector<std::string>> controlFolderNames(const std::string& dir) {
  const DWORD attributes = GetFileAttributesW(widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    // Either the folder itself or one above it is missing; both mean that there are no endpoints.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return std::vector<std::string>{};
    return fail(osError("control endpoints: " + dir, err));
  }
  return listFiles(dir);
}

// Unlike a socket's path, the address has to be read from the file. For an empty result,
// runningControlEndpoints skips the file without probing or deleting it.
std::optional<std::string> controlFileAddress(const std::string& dir, const std::string& name) {
  auto address = readFile(joinPath(dir, name));
  // Being written this instant, or not ours to read: not a worker yet.
  if (!address || !address->starts_with(kPipePrefix)) return std::nullopt;
  return std::move(*address);
}

void removeControlFile(const std::string& dir, const std::string& name) {
  DeleteFileW(widen(joinPath(dir, name)).c_str());
}

}  // namespace tessarock
