#pragma once

// The part that a central manager and a peripheral on the simulated radio share: their line to
// the radio, their delegate and queue, and closing. Not for use outside Platform/Bluetooth.

#include <memory>
#include <mutex>

#include "Platform/Bluetooth/RadioConnection.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

template <class Delegate>
struct RadioEndpoint {
  mutable std::mutex lock;
  Delegate* delegate = nullptr;
  DispatchQueue* queue = nullptr;
  std::shared_ptr<RadioConnection> connection;
  bool closed = false;

  // Messages from the radio reach `self->apply` on the queue, in order, while `self` lives.
  template <class Self>
  static void open(const std::shared_ptr<Self>& self, std::shared_ptr<RadioConnection> connection, Delegate& delegate,
                   DispatchQueue& queue) {
    self->delegate = &delegate;
    self->queue = &queue;
    self->connection = std::move(connection);
    std::weak_ptr<Self> weak = self;
    self->connection->setReceiver([weak](RadioMessage m) {
      auto endpoint = weak.lock();
      if (!endpoint) return;
      endpoint->queue->async([weak, m = std::move(m)]() mutable {
        if (auto e = weak.lock()) e->apply(m);
      });
    });
  }

  void send(RadioMessage m) {
    std::shared_ptr<RadioConnection> c;
    {
      std::lock_guard guard(lock);
      if (closed) return;
      c = connection;
    }
    c->send(std::move(m));
  }

  // The delegate, or null once closed.
  Delegate* live() const {
    std::lock_guard guard(lock);
    return closed ? nullptr : delegate;
  }

  void close() {
    std::shared_ptr<RadioConnection> c;
    {
      std::lock_guard guard(lock);
      if (closed) return;
      closed = true;
      delegate = nullptr;
      c = connection;
    }
    c->close();
  }
};

}  // namespace tavro
