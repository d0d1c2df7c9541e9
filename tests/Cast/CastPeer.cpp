// The other process of the cast tests: it plays the app or the extension against the test.
//   cast_peer write-post NOTE KEY=VALUE...   sets the keys (numbers when VALUE starts with '#'),
//                                            then posts NOTE
//   cast_peer observe NOTE KEY...            prints "ready", and when NOTE comes prints each
//                                            KEY=value as the handler reads them, then "done"
//   cast_peer append TAG COUNT               writes COUNT trace lines "TAG i"
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Cast/CastShared.h"
#include "Cast/CastTrace.h"
#include "Cast/DarwinNotify.h"

using namespace tavro;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  if (cmd == "write-post") {
    for (int i = 3; i < argc; ++i) {
      std::string kv = argv[i];
      auto eq = kv.find('=');
      if (eq == std::string::npos) return 2;
      std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
      if (!value.empty() && value[0] == '#') {
        CastShared::defaults().set(key, std::atof(value.c_str() + 1));
      } else {
        CastShared::defaults().set(key, value);
      }
    }
    DarwinNotify::post(argv[2]);
    return 0;
  }
  if (cmd == "observe") {
    std::vector<std::string> keys(argv + 3, argv + argc);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    DarwinNotify note(argv[2], [&] {
      std::string out;
      for (const auto& k : keys) {
        auto v = CastShared::defaults().value(k);
        out += k + "=" + (v ? (v->is_string() ? v->get<std::string>() : v->dump()) : std::string("<missing>")) + "\n";
      }
      std::fputs(out.c_str(), stdout);
      std::fputs("done\n", stdout);
      std::fflush(stdout);
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::puts("ready");
    std::fflush(stdout);
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }) ? 0 : 1;
  }
  if (cmd == "append" && argc == 4) {
    int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) CastTrace::note(argv[2], std::string(argv[2]) + " " + std::to_string(i));
    return 0;
  }
  return 2;
}
