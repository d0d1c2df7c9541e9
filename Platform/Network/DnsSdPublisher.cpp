/*
 * Announces one service through the Avahi daemon until the publication is destroyed. publish()
 * fills a State, creates the client on it and only then starts the poll thread; the client's
 * callback registers the service once the daemon runs. The State lives on the heap, so the pointer
 * the callback holds stays valid when ownership moves into the publication.
 */
#include "Platform/Network/DnsSdPublisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

namespace tavro {

struct DnsSdPublication::State {
  std::string name, type;
  std::uint16_t port = 0;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  ~State() {
    // The thread stops first, so clientChanged() cannot run on a State being destroyed.
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);  // frees the group with it
    if (poll) avahi_threaded_poll_free(poll);
  }

  // On Avahi's thread, or inside avahi_client_new: once the daemon runs, the service goes up.
  static void clientChanged(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* s = static_cast<State*>(userdata);
    // An existing group means the service was already added, so a second running state adds
    // nothing.
    if (state != AVAHI_CLIENT_S_RUNNING || s->group) return;
    s->group = avahi_entry_group_new(c, nullptr, nullptr);
    if (!s->group) return;
    // The null domain and host leave both to the daemon, and the last null ends an empty list of
    // TXT records. Nothing is announced before the commit.
    if (avahi_entry_group_add_service(s->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                      s->name.c_str(), s->type.c_str(), nullptr, nullptr, s->port, nullptr) == 0) {
      avahi_entry_group_commit(s->group);
    }
  }
};

std::unique_ptr<DnsSdPublication> DnsSdPublication::publish(const std::string& name, const std::string& type,
                                                            std::uint16_t port, std::string* why) {
  auto s = std::make_unique<State>();
  s->name = name;
  s->type = type;
  if (!s->type.empty() && s->type.back() == '.') s->type.pop_back();
  // Name, type and port must be set before the client is made, because its callback may read them
  // during that call. `client` is still null then, hence the callback's use of its own argument.
  s->port = port;
  s->poll = avahi_threaded_poll_new();
  if (!s->poll) {
    if (why) *why = avahi_strerror(AVAHI_ERR_NO_MEMORY);
    return nullptr;
  }
  int error = 0;
  s->client =
      avahi_client_new(avahi_threaded_poll_get(s->poll), AvahiClientFlags(0), &State::clientChanged, s.get(), &error);
  if (!s->client) {
    if (why) *why = avahi_strerror(error);
    return nullptr;
  }
  avahi_threaded_poll_start(s->poll);
  return std::unique_ptr<DnsSdPublication>(new DnsSdPublication(std::move(s)));
}

DnsSdPublication::DnsSdPublication(std::unique_ptr<State> s) : s_(std::move(s)) {}
DnsSdPublication::~DnsSdPublication() = default;

}  // namespace tavro
