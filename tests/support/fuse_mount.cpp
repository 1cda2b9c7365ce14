/*
 * Serves a small read-only tree over the kernel's FUSE protocol from a thread inside the test, and
 * can pause so that callers block in the kernel. mount_tree builds the nodes, starts the thread,
 * mounts, and waits for the INIT exchange. The thread loops in serve, which passes each request
 * through read_one and take to answer. The test thread steers it by setting a mode or the quit
 * flag under the mutex and writing to an eventfd that wakes the poll. Requests that waited through
 * a pause are noted by name, and attempts to change the tree are refused and counted.
 */
#include "tests/support/fuse_mount.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/base/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorsel::test {
namespace {

// Room for any request the kernel may send (a write of up to 1 MiB and its
// headers).
constexpr size_t kReadBuffer = (size_t{1} << 20) + 8192;
// Every entry reports this one time, so attributes stay the same from one call and one run to the
// next.
constexpr uint64_t kTime = 1'700'000'000;

// The defaults describe the top folder, which is why mount_tree can add it as a plain Node{}.
struct Node {
  std::string name;
  uint64_t parent = FUSE_ROOT_ID;
  bool folder = true;
  uint64_t size = 0;
};

std::string op_name(uint32_t op) {
  switch (op) {
    case FUSE_LOOKUP: return "LOOKUP";
    case FUSE_GETATTR: return "GETATTR";
    case FUSE_SETATTR: return "SETATTR";
    case FUSE_MKDIR: return "MKDIR";
    case FUSE_UNLINK: return "UNLINK";
    case FUSE_RMDIR: return "RMDIR";
    case FUSE_RENAME: return "RENAME";
    case FUSE_RENAME2: return "RENAME2";
    case FUSE_OPEN: return "OPEN";
    case FUSE_READ: return "READ";
    case FUSE_STATFS: return "STATFS";
    case FUSE_RELEASE: return "RELEASE";
    case FUSE_GETXATTR: return "GETXATTR";
    case FUSE_LISTXATTR: return "LISTXATTR";
    case FUSE_OPENDIR: return "OPENDIR";
    case FUSE_READDIR: return "READDIR";
    case FUSE_RELEASEDIR: return "RELEASEDIR";
    case FUSE_ACCESS: return "ACCESS";
    case FUSE_CREATE: return "CREATE";
    case FUSE_IOCTL: return "IOCTL";
    default: return "OP" + std::to_string(op);
  }
}

// These are checked before the node or the arguments are looked at, so a change to a missing entry
// gets EROFS as well.
bool changes_tree(uint32_t op) {
  switch (op) {
    case FUSE_SETATTR:
    case FUSE_SYMLINK:
    case FUSE_MKNOD:
    case FUSE_MKDIR:
    case FUSE_UNLINK:
    case FUSE_RMDIR:
    case FUSE_RENAME:
    case FUSE_RENAME2:
    case FUSE_LINK:
    case FUSE_WRITE:
    case FUSE_SETXATTR:
    case FUSE_REMOVEXATTR:
    case FUSE_CREATE:
    case FUSE_FALLOCATE:
    case FUSE_COPY_FILE_RANGE: return true;
    default: return false;
  }
}

}  // namespace

// State shared by the test thread and the server thread. The node list and the ids are complete
// before the thread starts and do not change afterwards, so they are read without a lock; `mu`
// guards the flags, the mode, `reached` and `refused`. `dev` may be closed only after the thread
// has been joined.
struct FuseMount::State {
  std::string at;
  core::base::UniqueFd dev;
  core::base::UniqueFd wake;
  std::vector<Node> nodes;  // node id k + 1; the first is the top folder
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::thread server;

  // How the server thread serves: answering; asked to stop (it answers
  // what it already took); stopped, reading nothing; asked to resume (it
  // first takes and answers what waits).
  enum class Mode { Serving, Stopping, Stopped, Resuming };
  mutable std::mutex mu;
  std::condition_variable changed;
  bool initialized = false;
  bool quit = false;
  Mode mode = Mode::Serving;
  std::vector<std::string> reached;
  size_t refused = 0;

  // Ids start at 1, so 0 and anything past the list give null.
  const Node* node(uint64_t id) const { return id >= 1 && id <= nodes.size() ? &nodes[id - 1] : nullptr; }

  // Indexes without a check: the id must already be known to name a node.
  fuse_attr attr(uint64_t id) const {
    const Node& n = nodes[id - 1];
    fuse_attr a{};
    a.ino = id;
    a.mode = n.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a.nlink = n.folder ? 2 : 1;
    a.size = n.folder ? 0 : n.size;
    // Rounds up to 512-byte blocks: 1 byte gives 1 block, 513 bytes give 2, and 0 gives 0.
    a.blocks = (a.size + 511) / 512;
    a.atime = a.mtime = a.ctime = kTime;
    a.uid = uid;
    a.gid = gid;
    a.blksize = 4096;
    return a;
  }

  void reply(uint64_t unique, int error, const void* body = nullptr, size_t len = 0) {
    fuse_out_header h{};
    // An error goes out as the header alone, with the length to match. Callers pass a positive
    // errno, which the protocol wants negated.
    h.len = static_cast<uint32_t>(sizeof h + (error == 0 ? len : 0));
    h.error = -error;
    h.unique = unique;
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(body), len}};
    // A request given up on meanwhile (its caller was interrupted) answers
    // ENOENT: nothing to do.
    [[maybe_unused]] const ssize_t n = ::writev(dev.get(), iov, error == 0 && len > 0 ? 2 : 1);
  }

  void answer(const char* data, size_t size) {
    const auto* in = reinterpret_cast<const fuse_in_header*>(data);
    const char* body = data + sizeof(fuse_in_header);
    const Node* at_node = node(in->nodeid);
    if (changes_tree(in->opcode)) {
      {
        std::lock_guard lock(mu);
        ++refused;
      }
      return reply(in->unique, EROFS);
    }
    switch (in->opcode) {
      case FUSE_LOOKUP: {
        // The length is bounded by what was read, so a name without its terminating zero cannot
        // run past the request.
        const std::string name(body, strnlen(body, size - sizeof(fuse_in_header)));
        for (uint64_t id = 2; id <= nodes.size(); ++id) {
          if (nodes[id - 1].parent == in->nodeid && nodes[id - 1].name == name) {
            // The validity times stay zero, so the kernel does not rely on a cached name or
            // attributes and asks again at the next access.
            fuse_entry_out out{};
            out.nodeid = id;
            out.generation = 1;
            out.attr = attr(id);
            return reply(in->unique, 0, &out, sizeof out);
          }
        }
        return reply(in->unique, ENOENT);
      }
      case FUSE_GETATTR: {
        if (at_node == nullptr) return reply(in->unique, ENOENT);
        fuse_attr_out out{};
        out.attr = attr(in->nodeid);
        return reply(in->unique, 0, &out, sizeof out);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        if (at_node == nullptr) return reply(in->unique, ENOENT);
        // No file handle is given out: later requests are resolved by node id, and a release has
        // nothing to free.
        fuse_open_out out{};
        return reply(in->unique, 0, &out, sizeof out);
      }
      case FUSE_READ: {
        const auto* rd = reinterpret_cast<const fuse_read_in*>(body);
        if (at_node == nullptr || at_node->folder) return reply(in->unique, EISDIR);
        // For a 10-byte file, a read of 4096 at offset 4 gets 6 zero bytes; at offset 10 or beyond
        // it gets none, which means end of file.
        const uint64_t left = rd->offset < at_node->size ? at_node->size - rd->offset : 0;
        const std::vector<char> zeros(std::min<uint64_t>(left, rd->size), 0);
        return reply(in->unique, 0, zeros.data(), zeros.size());
      }
      case FUSE_READDIR: {
        const auto* rd = reinterpret_cast<const fuse_read_in*>(body);
        std::vector<char> out;
        // `index` counts the children seen, and the request's offset says how many to skip. With
        // offset 1, the first child is skipped and the second goes out with off = 2, which the
        // kernel sends back to continue at the third.
        uint64_t index = 0;
        for (uint64_t id = 2; id <= nodes.size(); ++id) {
          if (nodes[id - 1].parent != in->nodeid || index++ < rd->offset) continue;
          const std::string& name = nodes[id - 1].name;
          // Records are padded to 8 bytes: a 3-character name after the 24-byte header takes 32.
          // `namelen` holds the unpadded length.
          const size_t rec = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
          // A record that does not fit is left for the next call, which resumes after the last one
          // sent. An empty answer ends the listing.
          if (out.size() + rec > rd->size) break;
          const size_t start = out.size();
          out.resize(start + rec, 0);
          auto* d = reinterpret_cast<fuse_dirent*>(out.data() + start);
          d->ino = id;
          d->off = index;
          d->namelen = static_cast<uint32_t>(name.size());
          // The file type bits shifted down give the DT_ values: 4 for a folder, 8 for a regular
          // file.
          d->type = (attr(id).mode & S_IFMT) >> 12;
          std::memcpy(out.data() + start + FUSE_NAME_OFFSET, name.data(), name.size());
        }
        return reply(in->unique, 0, out.data(), out.size());
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        return reply(in->unique, 0, &out, sizeof out);
      }
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
      case FUSE_DESTROY: return reply(in->unique, 0);
      // The kernel takes ENOSYS as lasting for some requests, ACCESS and GETXATTR among them, and
      // stops sending them; a later pause may therefore not show them.
      default: return reply(in->unique, ENOSYS);
    }
  }

  void init(const char* data) {
    const auto* in = reinterpret_cast<const fuse_in_header*>(data);
    const auto* arg = reinterpret_cast<const fuse_init_in*>(data + sizeof(fuse_in_header));
    fuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    // The lower of the two minor versions is agreed on, so neither side uses a feature the other
    // lacks.
    out.minor = std::min<uint32_t>(arg->minor, FUSE_KERNEL_MINOR_VERSION);
    out.max_readahead = arg->max_readahead;
    out.max_background = 16;
    out.congestion_threshold = 12;
    out.max_write = 4096;
    out.time_gran = 1;
    reply(in->unique, 0, &out, sizeof out);
    // mount_tree waits for this flag, which is set only after the answer has been written.
    std::lock_guard lock(mu);
    initialized = true;
    changed.notify_all();
  }

  // One request: answered, and noted when it waited while the server was
  // stopped.
  void take(const char* data, size_t size, bool waited) {
    const auto* in = reinterpret_cast<const fuse_in_header*>(data);
    switch (in->opcode) {
      case FUSE_INIT: return init(data);
      // Nothing waits on these: the kernel lets an inode go, or a caller
      // gave up.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT: return;
      default: break;
    }
    // A release is the kernel's own tail of an earlier open (sent in the
    // background once the last user closed it), never a new access.
    if (waited && in->opcode != FUSE_RELEASE && in->opcode != FUSE_RELEASEDIR) {
      std::lock_guard lock(mu);
      reached.push_back(op_name(in->opcode));
    }
    answer(data, size);
  }

  // Reads one request when one is there; false when none is.
  bool read_one(std::vector<char>& buf, bool waited) {
    for (;;) {
      const ssize_t n = ::read(dev.get(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;  // ENOENT: its caller gave up
      if (n < 0) return false;  // EAGAIN: none; ENODEV: the connection is gone
      if (static_cast<size_t>(n) >= sizeof(fuse_in_header)) take(buf.data(), static_cast<size_t>(n), waited);
      return true;
    }
  }

  // The caller must hold `mu`; both the mode and the wake-up of switch_to depend on it.
  void set_mode(Mode m) {
    mode = m;
    changed.notify_all();
  }

  // A stopped server reads nothing: the requests wait in the kernel, where
  // their callers can still be killed (a request the server took can only
  // be answered).
  void serve() {
    std::vector<char> buf(kReadBuffer);
    for (;;) {
      Mode now;
      {
        std::lock_guard lock(mu);
        if (quit) return;
        // This is reached only between requests, so once Stopped is visible, whatever the thread
        // had taken has been answered.
        if (mode == Mode::Stopping) set_mode(Mode::Stopped);
        // The mode is copied so that the lock is not held while polling or answering; take and
        // answer lock it themselves.
        now = mode;
      }
      if (now == Mode::Resuming) {
        // Drains the queue until a read finds nothing, and only then reports Serving. When
        // resume() returns, the requests that waited have thus been noted and answered.
        while (read_one(buf, true)) {
        }
        std::lock_guard lock(mu);
        set_mode(Mode::Serving);
        continue;
      }
      pollfd p[2] = {{wake.get(), POLLIN, 0}, {dev.get(), POLLIN, 0}};
      // While stopped, only the first entry is polled, so waiting requests neither wake the thread
      // nor get read, yet a resume or quit still gets through.
      if (::poll(p, now == Mode::Serving ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Wake-ups come before requests: the read resets the counter, merging several wake-ups into
      // one, and the loop looks at the mode again before taking anything from the device.
      if (p[0].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
        continue;
      }
      if ((p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      if (p[1].revents != 0) read_one(buf, false);
    }
  }

  void wake_server() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  // Asks the server thread for `asked` and waits until it reaches `reached_mode`.
  void switch_to(Mode asked, Mode reached_mode) {
    std::unique_lock lock(mu);
    mode = asked;
    wake_server();
    // The wait releases the lock, which lets the server see the new mode. As the mode is tested
    // under the lock, a change made before the wait cannot be missed.
    changed.wait(lock, [&] { return mode == reached_mode; });
  }

  void end_serving() {
    // Makes a second call harmless. Each failure path after the thread has started must come
    // through here, because destroying a joinable std::thread terminates the program.
    if (!server.joinable()) return;
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    wake_server();
    server.join();
  }
};

FuseMount::FuseMount(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<FuseMount> FuseMount::mount(const std::string& at, std::vector<Entry> tree, const std::string& why_file) {
  std::string why;
  auto mounted = mount_tree(at, std::move(tree), why);
  // The reason is left in a file, where fuse_unavailable can find it even from another process.
  if (!mounted) write_file(why_file, why);
  return mounted;
}

std::string fuse_unavailable(const std::string& why_file) {
  return ::access(why_file.c_str(), F_OK) == 0 ? read_file(why_file) : "a mount namespace cannot be made here";
}

std::unique_ptr<FuseMount> FuseMount::mount_tree(const std::string& at, std::vector<Entry> tree, std::string& why) {
  auto s = std::make_unique<State>();
  s->at = at;
  s->uid = ::getuid();
  s->gid = ::getgid();
  // The top folder must come first, since its place in the list gives it the id FUSE_ROOT_ID.
  s->nodes.push_back(Node{});
  for (const Entry& e : tree) {
    uint64_t parent = FUSE_ROOT_ID;
    // Walks the path one component at a time, adding missing folders. In an otherwise empty tree,
    // "a/b" with size 5 makes folder "a" as id 2 below 1, then file "b" as id 3 below 2 with the
    // size.
    for (size_t start = 0; start <= e.path.size();) {
      const size_t end = std::min(e.path.find('/', start), e.path.size());
      const std::string name = e.path.substr(start, end - start);
      start = end + 1;
      // Leading, doubled and trailing slashes give empty names. After a trailing slash no
      // component counts as last, so "a/" makes a folder.
      if (name.empty()) continue;
      const bool last = end == e.path.size();
      uint64_t found = 0;
      for (uint64_t id = 2; id <= s->nodes.size() && found == 0; ++id) {
        if (s->nodes[id - 1].parent == parent && s->nodes[id - 1].name == name) found = id;
      }
      // An entry that exists is reused as it is, so listing a path twice keeps the first kind and
      // size.
      if (found == 0) {
        s->nodes.push_back(Node{name, parent, !last || e.folder, last ? e.size : 0});
        found = s->nodes.size();
      }
      parent = found;
    }
  }
  // O_NONBLOCK is what ends the drain on resume: a blocking read would hang once the queue is
  // empty.
  s->dev.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!s->dev) {
    why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  s->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!s->wake) {
    why = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  // The State stays at the same heap address when its unique_ptr moves into the FuseMount, so the
  // thread's pointer remains valid.
  State* raw = s.get();
  s->server = std::thread([raw] { raw->serve(); });
  const std::string options = "fd=" + std::to_string(s->dev.get()) + ",rootmode=40000,user_id=" +
                              std::to_string(s->uid) + ",group_id=" + std::to_string(s->gid) + ",allow_other";
  if (::mount("quorsel-test", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why = std::string("a FUSE mount is refused here: ") + std::strerror(errno);
    s->end_serving();
    return nullptr;
  }
  {
    std::unique_lock lock(s->mu);
    // The kernel asks at once; this only keeps a broken kernel from hanging the test.
    if (!s->changed.wait_for(lock, std::chrono::seconds(60), [&] { return s->initialized; })) {
      // end_serving takes the same mutex, so it must be free before the call.
      lock.unlock();
      why = "the kernel never started the FUSE session";
      s->end_serving();
      s->dev.reset();
      ::umount2(at.c_str(), MNT_DETACH);
      return nullptr;
    }
  }
  return std::unique_ptr<FuseMount>(new FuseMount(std::move(s)));
}

FuseMount::~FuseMount() {
  // The thread goes first, as it still uses the descriptor closed below. This also works while
  // stopped, since the wake descriptor is polled in every mode.
  state_->end_serving();
  // A forced unmount ends the connection, whoever else holds the device (a
  // forked child): whatever waits on the mount gets an error.
  ::umount2(state_->at.c_str(), MNT_FORCE);
  state_->dev.reset();
  ::umount2(state_->at.c_str(), MNT_DETACH);
}

// Until resume(), the calling thread should not touch the mount itself: its request would wait
// with nobody to answer it.
void FuseMount::stop() { state_->switch_to(State::Mode::Stopping, State::Mode::Stopped); }

void FuseMount::resume() { state_->switch_to(State::Mode::Resuming, State::Mode::Serving); }

std::vector<std::string> FuseMount::reached_while_stopped() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy taken under the lock. The list grows over all pauses, and a request appears in
  // it only once resume() has taken it.
  return state_->reached;
}

size_t FuseMount::changes_refused() const {
  std::lock_guard lock(state_->mu);
  return state_->refused;
}

}  // namespace quorsel::test
