#include "Platform/Bluetooth/SharedRadio.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/RadioSocketServer.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

using namespace std::chrono_literals;

namespace {

// The lock holder binds and listens right after taking the lock; one that does not answer for
// this long at a first join is taken to be stuck.
constexpr auto FIRST_JOIN_PATIENCE = 3s;
// Between two tries to reach a radio whose lock is held but whose socket does not answer yet.
constexpr auto RETRY_PAUSE = 50ms;

class FollowingConnection;

}  // namespace

struct SharedRadio::State {
  std::filesystem::path path;

  mutable std::mutex lock;
  std::condition_variable wake;
  Role role = Role::none;
  std::shared_ptr<SimRadio> radio;  // the radio this process serves (made once, kept for its life)
  std::unique_ptr<RadioSocketServer> server;
  std::vector<std::weak_ptr<FollowingConnection>> lost;  // endpoints waiting to reach a radio again
  std::map<int, Listener> listeners;
  int nextListener = 1;
  // Role changes not yet told to the listeners, queued under `lock` as they happen; one thread at
  // a time delivers them (`delivering`), so listeners hear them in the order they happened even
  // when the rejoining thread changes the role right after another thread did.
  std::deque<Event> untold;
  bool delivering = false;
  bool stopped = false;
  std::thread rejoiner;

  // A line to the radio for one endpoint, deciding who serves when nobody is known to. Gives up
  // at `giveUpAt` (never without one) or at the first failure that waiting cannot cure.
  std::shared_ptr<RadioConnection> reach(std::string* why,
                                         std::optional<std::chrono::steady_clock::time_point> giveUpAt);
  void endpointLost(std::weak_ptr<FollowingConnection> endpoint);
  void rejoinLoop();
  void announce();
};

namespace {

// An endpoint's line that follows the radio across a change of its server: the inner line is
// replaced when the radio is reached again.
class FollowingConnection final : public RadioConnection, public std::enable_shared_from_this<FollowingConnection> {
 public:
  explicit FollowingConnection(std::weak_ptr<SharedRadio::State> state) : state_(std::move(state)) {}
  ~FollowingConnection() override { close(); }

  void start(std::shared_ptr<RadioConnection> inner) {
    const std::uint64_t generation = wire(inner);
    std::lock_guard guard(lock_);
    generation_ = generation;
    inner_ = std::move(inner);
  }

  void setReceiver(Receiver receiver) override {
    std::lock_guard guard(lock_);
    if (!closed_) receiver_ = std::move(receiver);
  }

  void send(RadioMessage message) override {
    std::shared_ptr<RadioConnection> c;
    {
      std::lock_guard guard(lock_);
      if (closed_ || lost_) return;  // no radio to take it
      c = inner_;
    }
    if (c) c->send(std::move(message));
  }

  void close() override {
    std::shared_ptr<RadioConnection> c;
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      closed_ = true;
      receiver_ = nullptr;
      c = std::move(inner_);
    }
    if (c) c->close();
  }

  // The radio is reached again through `inner`: the endpoint hears radioJoined and opens anew.
  void reattach(std::shared_ptr<RadioConnection> inner) {
    const std::uint64_t generation = wire(inner);
    std::shared_ptr<RadioConnection> old;
    {
      std::lock_guard guard(lock_);
      if (closed_) {
        old = std::move(inner);
      } else {
        old = std::exchange(inner_, std::move(inner));
        generation_ = generation;
        lost_ = false;
        if (receiver_) receiver_(RadioMessage::of(RadioOp::radioJoined));
      }
    }
    if (old) old->close();
  }

 private:
  // Sets the inner line's receiver, for messages of the generation it returns.
  std::uint64_t wire(const std::shared_ptr<RadioConnection>& inner) {
    std::uint64_t generation;
    {
      std::lock_guard guard(lock_);
      generation = ++nextGeneration_;
    }
    std::weak_ptr<FollowingConnection> weak = weak_from_this();
    inner->setReceiver([weak, generation](RadioMessage m) {
      if (auto self = weak.lock()) self->fromInner(generation, std::move(m));
    });
    return generation;
  }

  void fromInner(std::uint64_t generation, RadioMessage m) {
    bool lostNow = false;
    {
      std::lock_guard guard(lock_);
      if (closed_ || generation != generation_) return;
      if (m.op == RadioOp::radioLost) {
        if (lost_) return;
        lost_ = lostNow = true;
      }
      if (receiver_) receiver_(std::move(m));
    }
    if (lostNow) {
      if (auto state = state_.lock()) state->endpointLost(weak_from_this());
    }
  }

  std::weak_ptr<SharedRadio::State> state_;
  std::mutex lock_;
  std::shared_ptr<RadioConnection> inner_;
  Receiver receiver_;
  std::uint64_t generation_ = 0;
  std::uint64_t nextGeneration_ = 0;
  bool lost_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<RadioConnection> SharedRadio::State::reach(
    std::string* why, std::optional<std::chrono::steady_clock::time_point> giveUpAt) {
  auto fail = [&](const std::string& reason) -> std::shared_ptr<RadioConnection> {
    if (why) *why = reason;
    return nullptr;
  };
  for (;;) {
    std::shared_ptr<RadioConnection> line;
    std::string reason;
    {
      std::unique_lock guard(lock);
      if (stopped) return fail("stopped");
      if (role == Role::serving) return radio->connect();
      line = RadioSocket::connect(path, &reason);
      if (line) {
        if (role != Role::joined) untold.push_back({Event::Kind::joined, path});
        role = Role::joined;
      } else if (role == Role::none) {
        // Nobody answers: serve, unless another process holds the lock.
        if (!radio) radio = SimRadio::make();
        bool elsewhere = false;
        server = RadioSocketServer::serve(radio, path, &reason, &elsewhere);
        if (server) {
          role = Role::serving;
          untold.push_back({Event::Kind::serving, path});
          line = radio->connect();
        } else if (!elsewhere) {
          return fail(reason);
        }
      } else {
        // The process served here went away: decide again.
        role = Role::none;
        continue;
      }
      if (!line) {
        if (giveUpAt && std::chrono::steady_clock::now() > *giveUpAt) {
          return fail("the radio at " + path.string() + " is locked by a process that does not answer");
        }
        wake.wait_for(guard, RETRY_PAUSE, [&] { return stopped; });
        continue;
      }
    }
    announce();
    return line;
  }
}

void SharedRadio::State::endpointLost(std::weak_ptr<FollowingConnection> endpoint) {
  {
    std::lock_guard guard(lock);
    if (stopped) return;
    lost.push_back(std::move(endpoint));
    if (role == Role::joined) {
      role = Role::none;
      untold.push_back({Event::Kind::lost, path});
    }
    if (!rejoiner.joinable()) rejoiner = startNamedThread("radio-rejoin", [this] { rejoinLoop(); });
  }
  wake.notify_all();
  announce();
}

void SharedRadio::State::rejoinLoop() {
  for (;;) {
    std::vector<std::shared_ptr<FollowingConnection>> waiting;
    {
      std::unique_lock guard(lock);
      wake.wait(guard, [&] { return stopped || !lost.empty(); });
      if (stopped) return;
      for (auto& weak : lost) {
        if (auto e = weak.lock()) waiting.push_back(std::move(e));
      }
      lost.clear();
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      std::string why;
      auto line = reach(&why, std::nullopt);
      if (!line) {
        // Stopped, or the path cannot be used right now (its folder went away): try again later.
        std::unique_lock guard(lock);
        if (stopped) return;
        for (std::size_t j = i; j < waiting.size(); ++j) lost.push_back(waiting[j]);
        wake.wait_for(guard, 1s, [&] { return stopped; });
        break;
      }
      waiting[i]->reattach(std::move(line));
    }
  }
}

void SharedRadio::State::announce() {
  std::unique_lock guard(lock);
  if (delivering) return;  // the thread delivering now tells these too, in turn
  delivering = true;
  while (!untold.empty()) {
    const Event e = untold.front();
    untold.pop_front();
    std::vector<Listener> heard;
    for (auto& [token, listener] : listeners) heard.push_back(listener);
    guard.unlock();
    for (auto& listener : heard) listener(e);
    guard.lock();
  }
  delivering = false;
}

std::shared_ptr<SharedRadio> SharedRadio::at(const std::filesystem::path& path) {
  static std::mutex lock;
  // Lives for the process: other processes may rely on the radio served here until it ends.
  static auto* radios = new std::map<std::filesystem::path, std::shared_ptr<SharedRadio>>();
  std::lock_guard guard(lock);
  auto& slot = (*radios)[path];
  if (!slot) slot = std::make_shared<SharedRadio>(path);
  return slot;
}

SharedRadio::SharedRadio(std::filesystem::path path) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
}

SharedRadio::~SharedRadio() {
  stop();
}

std::shared_ptr<RadioConnection> SharedRadio::connect(std::string* why) {
  auto line = state_->reach(why, std::chrono::steady_clock::now() + FIRST_JOIN_PATIENCE);
  if (!line) return nullptr;
  auto following = std::make_shared<FollowingConnection>(state_);
  following->start(std::move(line));
  return following;
}

const std::filesystem::path& SharedRadio::path() const {
  return state_->path;
}

SharedRadio::Role SharedRadio::role() const {
  std::lock_guard guard(state_->lock);
  return state_->role;
}

int SharedRadio::addListener(Listener listener) {
  std::lock_guard guard(state_->lock);
  const int token = state_->nextListener++;
  state_->listeners[token] = std::move(listener);
  return token;
}

void SharedRadio::removeListener(int token) {
  std::lock_guard guard(state_->lock);
  state_->listeners.erase(token);
}

void SharedRadio::stop() {
  std::unique_ptr<RadioSocketServer> server;
  std::thread rejoiner;
  {
    std::lock_guard guard(state_->lock);
    state_->stopped = true;
    state_->role = Role::none;
    server = std::move(state_->server);
    rejoiner = std::move(state_->rejoiner);
    state_->lost.clear();
  }
  state_->wake.notify_all();
  if (rejoiner.joinable()) {
    if (rejoiner.get_id() == std::this_thread::get_id()) {
      rejoiner.detach();
    } else {
      rejoiner.join();
    }
  }
  server.reset();
}

}  // namespace tavro
