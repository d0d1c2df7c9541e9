#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Bluetooth/RadioConnection.h"

namespace tavro {

// The simulated radio that this user's processes share at one socket path, and the one place
// that decides who serves it: the first process to take the lock beside the path
// ("<path>.lock") serves the radio there; every other process joins it through the socket. When
// the serving process ends, its lock is free again: the processes that remain race for it, the
// one that takes it serves from then on and the others join it, so every endpoint reaches one
// radio again.
//
// Endpoints made here follow the radio: when it goes away they hear `radioLost`, and once they
// reach a radio again `radioJoined`, at which point they open themselves anew on it (the new
// radio knows nothing of them). Nothing is served from a radio of this process alone that no
// other process could reach: when the path can be neither served nor joined, `connect` says why.
class SharedRadio {
 public:
  enum class Role { none, serving, joined };
  struct Event {
    enum class Kind { serving, joined, lost } kind;
    std::filesystem::path path;
  };
  using Listener = std::function<void(const Event&)>;

  // The process's radio at `path`: one for each path, for the life of the process.
  static std::shared_ptr<SharedRadio> at(const std::filesystem::path& path);

  // A place on the radio at `path` of its own, as another process would have (tests).
  explicit SharedRadio(std::filesystem::path path);
  // Stops (see `stop`).
  ~SharedRadio();
  SharedRadio(const SharedRadio&) = delete;
  SharedRadio& operator=(const SharedRadio&) = delete;

  // An endpoint on the radio: serving it when nobody does, else joining the process that does.
  // Null when neither can be done (the reason in `why`): the path is too long for a socket, its
  // folder is missing or cannot be written, another file stands there, or the process holding
  // the lock does not answer within a few seconds.
  std::shared_ptr<RadioConnection> connect(std::string* why = nullptr);

  const std::filesystem::path& path() const;
  Role role() const;

  // Hears whenever this process starts serving, joins, or loses the radio (on the thread that
  // made the change; never under a lock of the radio). Returns a token for removeListener.
  int addListener(Listener listener);
  void removeListener(int token);

  // For a clean exit: stops following the radio, and when serving it removes the socket file,
  // ends the other processes' connections (they take the radio over) and gives the lock back.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavro
