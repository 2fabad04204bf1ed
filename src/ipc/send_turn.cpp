// The turns of senders: a list of the sockets being written now, one node
// on the stack of each sender, so that taking a turn allocates nothing.
// The lock guards the list only; no system call runs under it, and a
// sender waits for its turn on the condition variable.

#include "ipc/send_turn.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>

namespace vek::send_turn {
namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_done = PTHREAD_COND_INITIALIZER;
Turn::Node *g_writing = nullptr;  // guarded by g_lock

// Under g_lock.
bool busy(const Turn::Node &mine) noexcept {
    for (const Turn::Node *n = g_writing; n != nullptr; n = n->next) {
        if (n->dev == mine.dev && n->ino == mine.ino) {
            return true;
        }
    }
    return false;
}

}  // namespace

Turn::Turn(int fd) noexcept {
    const int saved_errno = errno;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        errno = saved_errno;
        return;
    }
    node_.dev = st.st_dev;
    node_.ino = st.st_ino;
    pthread_mutex_lock(&g_lock);
    while (busy(node_)) {
        pthread_cond_wait(&g_done, &g_lock);
    }
    node_.next = g_writing;
    g_writing = &node_;
    held_ = true;
    pthread_mutex_unlock(&g_lock);
    errno = saved_errno;
}

Turn::~Turn() {
    if (!held_) {
        return;
    }
    pthread_mutex_lock(&g_lock);
    for (Node **at = &g_writing; *at != nullptr; at = &(*at)->next) {
        if (*at == &node_) {
            *at = node_.next;
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);
    // Waiters for other sockets wake too and wait on: the list is short.
    // With nobody waiting the broadcast makes no system call.
    pthread_cond_broadcast(&g_done);
}

}  // namespace vek::send_turn
