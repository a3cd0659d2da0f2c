// The lines the built worker prints at start about its peers, against fake
// model servers, interpreters and settings files, and the command-line
// words it takes.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/console_text.h"
#include "base/text.h"
#include "e2e_support.h"
#include "fakes/fake_model_server.h"
#include "version.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kVersion(kWorkerVersion);

std::string fakePython() {
#ifdef _WIN32
  return TESSAROCK_FAKE_PYTHON;
#else
  return std::string(TESSAROCK_SOURCE_DIR) + "/tests/fakes/fake_python.sh";
#endif
}

// The line without a settings file names the file it looked for; the test
// knows that path exactly only where the build's path is the worker's own
// (under wine the worker sees a drive letter).
std::string settingsLineWithoutFile(const std::string& exe = TESSAROCK_WORKER_EXE) {
#ifdef _WIN32
  (void)exe;
  const std::string looked = "<the executable's folder>";
#else
  const std::string looked = fs::path(exe).parent_path().string();
#endif
  return "Settings: no tessarock-worker.env beside the executable (" + looked +
         "/tessarock-worker.env), so environment variables only; worker version " + kVersion +
         ".\n";
}

std::string withLookedForFolder(std::string block) {
#ifdef _WIN32
  const std::string open = "beside the executable (";
  const auto at = block.find(open);
  const auto end = block.find("\\tessarock-worker.env), so");
  if (at != std::string::npos && end != std::string::npos && end > at) {
    block.replace(at + open.size(), end - at - open.size() + 1, "<the executable's folder>/");
  }
#endif
  return block;
}

// Runs the worker until its first lease (the checks come before it) and
// returns the readiness lines.
std::string readiness(const std::map<std::string, std::string>& env,
                      const std::string& exe = TESSAROCK_WORKER_EXE) {
  fakes::FakeSite site;
  auto all = env;
  all["SITE_URL"] = site.url();
  fakes::WorkerProcess worker(exe, all);
  EXPECT_TRUE(site.waitFor([](const auto& requests) { return !requests.empty(); }, kWait))
      << worker.output();
  worker.stop();
  const std::string out = worker.output();
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  return readinessOf(out);
}

// The worker's environment with the peers that a case does not look at kept
// quiet: the demo provider and a missing interpreter.
std::map<std::string, std::string> quietEnv() {
  fakes::FakeSite unused;
  auto env = workerEnv(unused);
  env["LOCAL_AI_PROVIDER"] = "demo";
  env["PYTHON"] = "no-such-python-7f3a";
  return env;
}

std::string firstLine(const std::string& block) { return block.substr(0, block.find('\n') + 1); }

TEST(Readiness, ModelServerLineForEachProviderUpDownWithAndWithoutTheModel) {
  fakes::FakeModelServer server;
  server.installModel("tiny:1b");
  const std::string ollama = "Model server: Ollama at " + server.url();
  const std::string openAI = "Model server: the OpenAI-compatible server at " + server.openAIBaseURL();
  const std::string down = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string line;  // whole, or the start when `tail` is set
    std::string tail = {};
  };
  const std::vector<Case> cases = {
      {"demo", {{"LOCAL_AI_PROVIDER", "demo"}},
       "Model server: none needed; the demo provider's answers are built in.\n"},
      {"ollama with the model",
       {{"LOCAL_AI_PROVIDER", "ollama"}, {"OLLAMA_HOST", server.url() + "/"},
        {"OLLAMA_MODEL", "tiny:1b"}},
       ollama + " is running and has tiny:1b.\n"},
      {"ollama, a name without its tag",
       {{"LOCAL_AI_PROVIDER", "OLLAMA"}, {"OLLAMA_HOST", server.url()}, {"OLLAMA_MODEL", "tiny"}},
       ollama + " is running but does not have tiny yet; the first generation task will download "
                "it (several GB, up to an hour).\n"},
      {"ollama without the model, pulled later",
       {{"LOCAL_AI_PROVIDER", "ollama"}, {"OLLAMA_HOST", server.url()}, {"OLLAMA_MODEL", "big:70b"}},
       ollama + " is running but does not have big:70b yet; the first generation task will "
                "download it (several GB, up to an hour).\n"},
      {"ollama without the model, no pull",
       {{"LOCAL_AI_PROVIDER", "ollama"},
        {"OLLAMA_HOST", server.url()},
        {"OLLAMA_MODEL", "big:70b"},
        {"OLLAMA_AUTO_PULL", "off"}},
       ollama + " is running but does not have big:70b and OLLAMA_AUTO_PULL is off, so generation "
                "tasks will get the built-in strategy. Run \"ollama pull big:70b\" or set "
                "OLLAMA_MODEL to one it has (tiny:1b).\n"},
      {"ollama down",
       {{"LOCAL_AI_PROVIDER", "ollama"}, {"OLLAMA_HOST", down}},
       "Model server: cannot reach Ollama at " + down + " (Get \"" + down +
           "/api/tags\": Couldn't connect to server",
       "), so generation tasks will get the built-in strategy until it runs. Start Ollama "
       "(\"ollama serve\") or set OLLAMA_HOST to its address.\n"},
      {"ollama down, no fallback",
       {{"LOCAL_AI_PROVIDER", "ollama"}, {"OLLAMA_HOST", down}, {"LOCAL_AI_FALLBACK_ON_ERROR", "no"}},
       "Model server: cannot reach Ollama at " + down,
       "), so generation tasks will fail (LOCAL_AI_FALLBACK_ON_ERROR is off) until it runs. Start "
       "Ollama (\"ollama serve\") or set OLLAMA_HOST to its address.\n"},
      {"openai-compatible listing the model",
       {{"LOCAL_AI_PROVIDER", "lmstudio"}, {"LOCAL_AI_BASE_URL", server.openAIBaseURL()},
        {"LOCAL_AI_MODEL", "tiny:1b"}},
       openAI + " is running and lists tiny:1b.\n"},
      {"openai-compatible without the model",
       {{"LOCAL_AI_PROVIDER", "openai-compatible"}, {"LOCAL_AI_BASE_URL", server.openAIBaseURL()}},
       openAI + " is running but does not list local-model (it lists tiny:1b); load that model in "
                "the server or set LOCAL_AI_MODEL to one it lists.\n"},
      {"openai-compatible down",
       {{"LOCAL_AI_PROVIDER", "openai-compatible"}, {"LOCAL_AI_BASE_URL", down + "/v1"}},
       "Model server: cannot reach the OpenAI-compatible server at " + down + "/v1 (Get \"" + down +
           "/v1/models\": Couldn't connect to server",
       "), so generation tasks will get the built-in strategy until it runs. Start the server "
       "(LM Studio: its local server) or set LOCAL_AI_BASE_URL to its address.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = quietEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    const std::string line = firstLine(readiness(env));
    if (c.tail.empty()) {
      EXPECT_EQ(line, c.line);
    } else {
      EXPECT_EQ(line.substr(0, c.line.size()), c.line) << line;
      ASSERT_GE(line.size(), c.tail.size()) << line;
      EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail) << line;
    }
  }
  // Ollama is asked without a key; the OpenAI-compatible server with it.
  const auto lists = server.listRequests();
  ASSERT_EQ(lists.size(), 6u);
  EXPECT_EQ(lists[0].method, "GET");
  EXPECT_EQ(lists[0].path, fakes::kOllamaTagsPath);
  EXPECT_EQ(lists[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(lists[4].path, fakes::kOpenAIModelsPath);
  EXPECT_EQ(lists[4].header("Authorization"), "Bearer vexil");
  EXPECT_TRUE(server.requests().empty());
}

// What a server says comes on the line, on one line, without the key.
TEST(Readiness, ModelServerErrorRepliesFitOneLineAndHideTheKey) {
  fakes::FakeModelServer server;
  const std::string page = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>" +
                           std::string(400, 'x') + "</body>\r\n</html>\r\n";
  server.script(fakes::kOllamaTagsPath, {502, page});
  server.script(fakes::kOpenAIModelsPath, {401, "{\"error\":\"key sk-local-4411 refused\"}\n"});
  server.script(fakes::kOllamaTagsPath, {200, "{\"models\": 3}"});

  auto env = quietEnv();
  env["LOCAL_AI_PROVIDER"] = "ollama";
  env["OLLAMA_HOST"] = server.url();
  // The page as every console line shows one (one line, cut short).
  const std::string shown = consoleText(trimSpace(page));
  ASSERT_EQ(shown.find('\n'), std::string::npos);
  ASSERT_NE(shown.find(" more bytes)"), std::string::npos);
  EXPECT_EQ(firstLine(readiness(env)),
            "Model server: Ollama at " + server.url() + " answered 502 to its list of models (" +
                shown +
                "), so generation tasks will get the built-in strategy. Check that OLLAMA_HOST "
                "is Ollama's address.\n");

  env["LOCAL_AI_PROVIDER"] = "openai-compatible";
  env["LOCAL_AI_BASE_URL"] = server.openAIBaseURL();
  env["LOCAL_AI_API_KEY"] = "sk-local-4411";
  EXPECT_EQ(firstLine(readiness(env)),
            "Model server: the OpenAI-compatible server at " + server.openAIBaseURL() +
                " answered 401 to its list of models ({\"error\":\"key [hidden] refused\"}); "
                "generation tasks will still try it. Check LOCAL_AI_BASE_URL (it usually ends in "
                "/v1).\n");

  env["LOCAL_AI_PROVIDER"] = "ollama";
  EXPECT_EQ(firstLine(readiness(env)),
            "Model server: Ollama at " + server.url() +
                " answered, but not with Ollama's list of models, so generation tasks will get "
                "the built-in strategy. Check that OLLAMA_HOST is Ollama's address (port 11434 "
                "unless you changed it).\n");
}

std::string pythonLine(const std::string& block) {
  const auto at = block.find("\nPython: ");
  return at == std::string::npos ? block : firstLine(block.substr(at + 1));
}

TEST(Readiness, PythonLineFoundMissingFailingAndTheStoreAlias) {
  const std::string fake = fakePython();
  const std::string fix =
      "Install Python 3 (python.org) or set PYTHON to your interpreter's full path.\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string line;
    std::string exe = TESSAROCK_WORKER_EXE;
  };
  const std::vector<Case> cases = {
      {"missing",
       {{"PYTHON", "no-such-python-7f3a"}},
#ifdef _WIN32
       "Python: PYTHON=no-such-python-7f3a was not found (exec: \"no-such-python-7f3a\": "
       "executable file not found in %PATH%), so scans will fail. " + fix},
#else
       "Python: PYTHON=no-such-python-7f3a was not found (exec: \"no-such-python-7f3a\": "
       "executable file not found in $PATH), so scans will fail. " + fix},
#endif
      {"failing",
       {{"PYTHON", fake},
        {"FAKE_PY_STDERR", "Traceback (most recent call last):\n  File \"<stdin>\"\n"
                           "ImportError: bad magic number\n"},
        {"FAKE_PY_EXIT", "3"}},
       "Python: " + fake +
           " failed (exit status 3: ImportError: bad magic number), so scans will fail. Check "
           "that PYTHON names a Python 3 interpreter.\n"},
      {"the Store's placeholder",
       {{"PYTHON", fake},
        {"FAKE_PY_STDERR",
         "Python was not found; run without arguments to install from the Microsoft Store, or "
         "disable this shortcut from Settings > Manage App Execution Aliases.\r\n"},
        {"FAKE_PY_EXIT", "9009"}},
       "Python: " + fake +
           " is the Microsoft Store's placeholder, not Python, so scans will fail. Install Python "
           "from python.org (tick \"Add python.exe to PATH\") or from the Store, set PYTHON to "
           "your interpreter's full path, or use PYTHON=py.\n"},
      {"not Python", {{"PYTHON", fake}, {"FAKE_PY_STDOUT", "Hello from a wrapper\n"}},
       "Python: " + fake +
           " answered, but not as Python does (Hello from a wrapper), so scans may fail. Check "
           "that PYTHON names a Python 3 interpreter.\n"},
      {"too old", {{"PYTHON", fake}, {"FAKE_PY_STDOUT", "python 2.7.18\nno-qiskit x\n"}},
       "Python: " + fake + " is Python 2.7.18; scans need Python 3.6 or newer, so they will fail. " +
           fix},
      {"with a Qiskit that says its version",
       {{"PYTHON", fake}, {"FAKE_PY_STDOUT", "python 3.12.1\nqiskit 1.2.4\n"}},
       "Python: " + fake + " (Python 3.12.1) with Qiskit 1.2.4: scans simulate with Qiskit.\n"},
      {"hanging",
       {{"PYTHON", fake}, {"FAKE_PY_SLEEP", "300"}},
       "Python: " + fake +
           " did not answer within 1.5 s, so scans may fail. Check that PYTHON names a Python 3 "
           "interpreter.\n",
       TESSAROCK_SHORT_DEADLINE_WORKER_EXE},
  };
  const fs::path rec = fs::temp_directory_path() /
                       ("tessarock-e2e-readiness-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(rec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = quietEnv();
    env["FAKE_PY_RECORD"] = rec.string();
    for (const auto& [k, v] : c.env) env[k] = v;
    EXPECT_EQ(pythonLine(readiness(env, c.exe)), c.line);
  }
  // The interpreter is run as a scan runs it: on a script in a private
  // temporary directory, nothing on its standard input.
  const auto recorded = [&](const char* name) {
    std::ifstream in(rec / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(recorded("argc"), "1");
  const std::string script = recorded("arg1");
  EXPECT_NE(script.find("tessarock-qiskit-"), std::string::npos) << script;
  EXPECT_TRUE(script.ends_with("python_check.py")) << script;
  EXPECT_NE(recorded("script").find("from qiskit.quantum_info import Statevector"),
            std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(recorded("stdin"), "");
  EXPECT_EQ(recorded("script_mode"), "600\n");
  EXPECT_EQ(recorded("dir_mode"), "700\n");
#endif
  // Under wine the ended interpreter may hold its files a moment longer.
  std::error_code ignored;
  fs::remove_all(rec, ignored);
}

#ifndef _WIN32
TEST(Readiness, PythonLineWithTheRealInterpreterWithAndWithoutQiskit) {
  auto env = quietEnv();
  env["PYTHON"] = TESSAROCK_PYTHON;
  // Found as PYTHON names it: a full path is taken as it is.
  const std::string line = pythonLine(readiness(env));
  EXPECT_TRUE(line.starts_with("Python: " + std::string(TESSAROCK_PYTHON) + " (Python 3.")) << line;
  EXPECT_TRUE(line.ends_with(") without Qiskit (No module named 'qiskit'): scans will use the "
                             "classical score. \"pip install qiskit\" adds the simulation.\n"))
      << line;

  env["PYTHONPATH"] = std::string(TESSAROCK_SOURCE_DIR) + "/tests/fakes";
  const std::string with = pythonLine(readiness(env));
  EXPECT_TRUE(with.starts_with("Python: " + std::string(TESSAROCK_PYTHON) + " (Python 3.")) << with;
  EXPECT_TRUE(with.ends_with(") with Qiskit: scans simulate with Qiskit.\n")) << with;
}

// A qiskit.py in the folder the worker was started from (a download folder,
// say) is never imported by the check at start.
TEST(Readiness, PythonCheckNeverImportsFromTheCurrentFolder) {
  const fs::path dir = fs::temp_directory_path() /
                       ("tessarock-e2e-planted-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path marker = dir / "planted-module-ran";
  std::ofstream(dir / "qiskit.py") << "open(" << quote(marker.string()) << ", 'w').close()\n"
                                   << "__version__ = 'planted'\n";
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  auto env = quietEnv();
  env["PYTHON"] = TESSAROCK_PYTHON;
  const std::string line = pythonLine(readiness(env));
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(line.ends_with(") without Qiskit (No module named 'qiskit'): scans will use the "
                             "classical score. \"pip install qiskit\" adds the simulation.\n"))
      << line;
  fs::remove_all(dir);
}
#endif

// Settings: the file read (or where none was), a file others may read, and
// every value that could not be used.
TEST(Readiness, SettingsLinesNameTheFileTheRefusedValuesAndTheVersion) {
  {
    auto env = quietEnv();
    env["WORKER_POLL_MS"] = "1000ms";
    env["LOCAL_AI_PROVIDER"] = "lmstudio2";
    env["OLLAMA_HOST"] = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());
    env["OLLAMA_AUTO_PULL"] = "maybe";
    const std::string block = withLookedForFolder(readiness(env));
    const auto settings = block.substr(block.find("\nSettings: ") + 1);
    EXPECT_EQ(settings,
              settingsLineWithoutFile() +
                  "Settings: WORKER_POLL_MS=1000ms is not a whole number, so 5000 is used.\n"
                  "Settings: LOCAL_AI_PROVIDER=lmstudio2 is not a provider name, so ollama is "
                  "used.\n"
                  "Settings: OLLAMA_AUTO_PULL=maybe is not one of true, false, yes, no, on, off, "
                  "1, 0, so false is used.\n\n");
  }
  // A settings file beside a copy of the worker, in a folder with a blank.
  const fs::path dir = fs::temp_directory_path() /
                       ("tessarock e2e settings " +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path exe = dir / fs::path(TESSAROCK_WORKER_EXE).filename();
  fs::copy_file(TESSAROCK_WORKER_EXE, exe);
  const fs::path file = dir / "tessarock-worker.env";
  std::ofstream(file) << "WORKER_TOKEN=" << kToken << "\nLOCAL_AI_TEMPERATURE=warm\n";
  auto env = quietEnv();
  env.erase("WORKER_TOKEN");
  const std::string read = "Settings: read " + file.string() + "; worker version " + kVersion + ".\n";
  const std::string notes = "Settings: LOCAL_AI_TEMPERATURE=warm is not a number, so 0.25 is used.\n\n";
#ifndef _WIN32
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  std::string block = readiness(env, exe.string());
  EXPECT_EQ(block.substr(block.find("\nSettings: ") + 1),
            read + "Settings: other users of this computer may read " + file.string() +
                ", which holds your token; run chmod 600 '" + file.string() + "'\n" + notes);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
#endif
  const std::string own = readiness(env, exe.string());
  EXPECT_EQ(own.substr(own.find("\nSettings: ") + 1), read + notes);
  fs::remove_all(dir);
}

TEST(CommandLine, VersionHelpAndRefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // whole, or the start for --help
  };
  const std::string refusal =
      "; it takes no arguments besides --help, --version, --autostart, --self-test and history "
      "(settings come from the environment and tessarock-worker.env).\n";
  const std::string help = "tessarock-worker " + kVersion +
                           ": the contributor's worker of the Tessarock service.\n";
  const std::vector<Case> cases = {
      {{"--version"}, 0, "tessarock-worker " + kVersion + "\n"},
      {{"--help"}, 0, help},
      {{"-h"}, 0, help},
      {{"--bogus"}, 2, "tessarock-worker: unknown argument \"--bogus\"" + refusal},
      {{"run"}, 2, "tessarock-worker: unknown argument \"run\"" + refusal},
      {{"--version", "now"}, 2, "tessarock-worker: unknown argument \"now\"" + refusal},
      {{"-"}, 2, "tessarock-worker: unknown argument \"-\"" + refusal},
  };
  fakes::FakeSite site;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, workerEnv(site), "", c.args);
    EXPECT_EQ(worker.waitExit(kWait), c.status);
    const std::string out = worker.output();
    if (c.out == help) {
      EXPECT_EQ(out.substr(0, help.size()), help);
#ifndef _WIN32
      const std::string settingsFile =
          (fs::path(TESSAROCK_WORKER_EXE).parent_path() / "tessarock-worker.env").string();
      EXPECT_NE(out.find("\n  " + settingsFile + "\n"), std::string::npos) << out;
#endif
      EXPECT_NE(out.find("Ctrl+C stops after the current task"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.out);
    }
  }
  // None of them started the worker.
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace tessarock::e2e
