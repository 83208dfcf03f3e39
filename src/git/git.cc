/*
 * Keeps one local clone per repository, named by its ID under a base directory, and reads from it
 * the files to deploy. PrepareRepository talks to the remote: it clones, or replaces a clone whose
 * origin differs, and then fetches. GetDeployment needs that clone; it checks out and resets the
 * working tree, walks the group's directory into file versions and compares them with the group's
 * present ones. Both take a per-ID mutex first and a host-wide file lock second and hold them
 * until they return, so neither changes the tree under the other.
 */
#include "git/git.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "file/file.h"
#include "git/paths.h"
#include "git/url.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "helpers/validate.h"
#include "log/log.h"

namespace tulmar::git {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using helpers::Res;
using helpers::quote;

namespace {

using GitClock = std::chrono::steady_clock;
// The walk fails at the first entry met once the includes hold more.
constexpr size_t kGitMaxIncludes = 200;

// Used for the mutex and the file lock alike, so callers see one text whichever of them is held.
Error gitBusy(int64_t id) { return Errorf("Repo with ID:{} already processing, try again later", id); }

std::string gitBase64(std::string_view in) {
  // Four characters for each three bytes begun: 4 bytes give 8. EVP_EncodeBlock also writes a
  // closing zero, which lands on the string's own terminator and is not counted in n.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string gitTrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The repository URL as git gets it: parsed, written back without user
// information, and only with a transport that cannot read the server's own
// files or run commands.
Res<std::string> gitRemoteURL(const std::string& raw) {
  auto u = ParseURL(raw);
  if (!u.ok()) return u.err();
  static constexpr std::string_view kAllowed[] = {"http", "https", "git", "ssh"};
  // execGit puts the same four into GIT_ALLOW_PROTOCOL of each child, so both lists must change
  // together.
  if (std::find(std::begin(kAllowed), std::end(kAllowed), u->Scheme) == std::end(kAllowed))
    return Errorf("refusing git URL of scheme {}, only http, https, git and ssh are allowed", quote(u->Scheme));
  if (!u->Opaque.empty() || u->Host.empty()) return Error::New("refusing git URL without a host");
  return u->String();
}

// Handed to the commands that contact the remote. The empty helper first
// drops every helper of the service user's configuration, so none of them
// stores or offers credentials; the second answers from two variables of the
// child's own environment.
std::vector<std::string> gitCredentialEnv(const ds::GitRepo& repo) {
  // git reads as many numbered KEY and VALUE pairs as GIT_CONFIG_COUNT says, so the count must
  // grow with each pair added.
  std::vector<std::string> env = {"GIT_CONFIG_KEY_0=credential.helper", "GIT_CONFIG_VALUE_0="};
  if (repo.Username.empty() || repo.Token.empty()) {
    env.emplace_back("GIT_CONFIG_COUNT=1");
    return env;
  }
  env.emplace_back("GIT_CONFIG_COUNT=2");
  env.emplace_back("GIT_CONFIG_KEY_1=credential.helper");
  // git calls a helper with get, store or erase; only get is answered. The values travel in the
  // environment and so stay out of the argument list. The doubled backslashes leave \n for the
  // shell's printf.
  env.emplace_back(
      "GIT_CONFIG_VALUE_1=!f() { test \"$1\" = get || return 0; "
      "printf 'username=%s\\npassword=%s\\n' \"$TULMAR_GIT_USERNAME\" \"$TULMAR_GIT_TOKEN\"; }; f");
  env.emplace_back("TULMAR_GIT_USERNAME=" + repo.Username);
  env.emplace_back("TULMAR_GIT_TOKEN=" + repo.Token);
  return env;
}

std::vector<std::string> gitOnClone(const std::string& cloneDir, std::initializer_list<std::string> rest) {
  // Naming the git directory stops git from searching the parent directories, where a damaged
  // clone could make it answer for an enclosing repository.
  std::vector<std::string> args = {"--git-dir=" + Join({cloneDir, ".git"}), "--work-tree=" + cloneDir};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// An flock on "<dir>/<id>.lock", beside the clone, for server instances on
// one host that share a base directory.
class GitHostLock {
 public:
  GitHostLock() = default;
  GitHostLock(const GitHostLock&) = delete;
  GitHostLock& operator=(const GitHostLock&) = delete;
  ~GitHostLock() {
    // Closing the descriptor releases the lock. The lock file itself stays: if it were deleted,
    // another instance could lock a new file of the same name while the old one is still held.
    if (fd_ >= 0) ::close(fd_);
  }
  // Without a deadline one try; otherwise tries until it passes.
  Error take(const std::string& dir, int64_t id, std::optional<GitClock::time_point> until) {
    const std::string path = Join({dir, std::to_string(id) + ".lock"});
    // An flock lasts while a copy of the descriptor is open, so without O_CLOEXEC a surviving git
    // child could keep it held.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return file::OsError("open", path, errno);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
      if (errno != EWOULDBLOCK && errno != EINTR) return file::OsError("flock", path, errno);
      if (!until || GitClock::now() >= *until) return gitBusy(id);
      // The pauses run 5, 10, 20, 40, 80 and then 100 ms, so the wait can pass the deadline by
      // about one pause.
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
  }

 private:
  int fd_ = -1;
};

// Compiled exclude elements; an element that does not compile is logged
// and left out.
std::vector<std::unique_ptr<re2::RE2>> gitExcludes(const std::string& exclude) {
  std::vector<std::unique_ptr<re2::RE2>> out;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  size_t start = 0;
  for (;;) {
    const size_t comma = exclude.find(',', start);
    // Commas split even inside a pattern, so "a{1,2}" arrives as the two elements "a{1" and "2}".
    const std::string elem = exclude.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!elem.empty()) {
      std::string_view trimmed = elem;
      while (!trimmed.empty() && helpers::IsAsciiSpace(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && helpers::IsAsciiSpace(trimmed.back())) trimmed.remove_suffix(1);
      auto re = std::make_unique<re2::RE2>(trimmed, opts);
      if (re->ok())
        out.push_back(std::move(re));
      else
        log::Warning("invalid regexp for git exclude: {}, error: {}", quote(elem), re->error());
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Trailing slashes do not count: "/a/b/" gives "b", and "/" stays "/".
std::string gitBaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

// Collects the main file and the includes below one directory.
struct GitWalk {
  // The reference members point at locals of GetDeployment, so a walk must not outlive that call.
  // The initialiser there goes by position and depends on the order of these fields.
  const std::string& root;     // the clone, links resolved
  const std::string& mainAbs;  // the main file's absolute path
  const std::string& cloneDir;
  const std::string& groupDir;
  const std::string& hash;
  const std::string& message;
  const std::vector<std::unique_ptr<re2::RE2>>& excludes;
  std::set<std::string> visited;
  std::optional<ds::FileVersion> main;
  std::vector<ds::FileVersion> includes;

  Error walk(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return file::OsError("open", dir, errno);
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the order of the includes, and the entry at
    // which the limit strikes, the same on each run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // 201 includes are accepted when nothing follows them. With 201 collected, the next entry
      // met fails the walk, even a hidden or excluded one, which is why the message says
      // kGitMaxIncludes + 1.
      if (includes.size() > kGitMaxIncludes)
        return Errorf("Maximum allowed files: {}. Use the exclude option to ignore unnecessary files.",
                      kGitMaxIncludes + 1);
      // Keeps .git out of the result. The test comes before the one for the main file, so a main
      // file with a leading dot is not found either.
      if (name[0] == '.') continue;
      const std::string p = Join({dir, name});
      struct stat st {};
      // stat follows links and runs before the excludes are tried, so a dangling link fails the
      // walk even if a pattern matches its name.
      if (::stat(p.c_str(), &st) != 0) return file::OsError("stat", p, errno);
      auto inside = withinRoot(root, p);
      if (!inside.ok()) return inside.err();
      if (!*inside) {
        log::Warning("git: skipping {}, it resolves outside the clone root", quote(p));
        continue;
      }
      // Comes before the excludes, so a pattern that matches the main file's name does not drop
      // it. The texts are compared, so a link elsewhere to the same file counts as an include.
      if (p == mainAbs) {
        if (S_ISDIR(st.st_mode)) return Error::New("main QTX path is a directory");
        auto v = getFileVersion(cloneDir, groupDir, p, hash, message);
        if (!v.ok()) return v.err();
        main = std::move(v).value();
        continue;
      }
      // The match is unanchored and sees only the entry's own name: "test" also drops
      // "latest.txt". A match on a directory drops everything below it.
      if (std::any_of(excludes.begin(), excludes.end(),
                      [&](const auto& re) { return re2::RE2::PartialMatch(name, *re); }))
        continue;
      if (S_ISDIR(st.st_mode)) {
        auto resolved = realpath(p);
        if (!resolved.ok()) return resolved.err();
        // Links are resolved before the lookup, so a link cycle ends once it leads to a directory
        // already recorded here.
        if (!visited.insert(*resolved).second) continue;
        if (Error err = walk(p)) return err;
        continue;
      }
      auto v = getFileVersion(cloneDir, groupDir, p, hash, message);
      if (!v.ok()) return v.err();
      includes.push_back(std::move(v).value());
    }
    return {};
  }
};

bool gitChanged(const ds::QTXGroup& group, const Deployment& d) {
  // Compares content hashes and not GitSHA, so a new commit that leaves these files alone does not
  // count as a change.
  if (d.main.Dir != group.MainQTX.Dir || d.main.SHA != group.MainQTX.SHA) return true;
  static const std::vector<ds::FileVersion> kNone;
  const auto& current = group.Includes ? *group.Includes : kNone;
  // With equal sizes and no repeated Name and Dir pair, finding each new include among the current
  // ones shows that the sets are equal, whatever their order.
  if (d.includes.size() != current.size()) return true;
  for (const auto& inc : d.includes) {
    auto same = std::find_if(current.begin(), current.end(),
                             [&](const ds::FileVersion& c) { return c.Name == inc.Name && c.Dir == inc.Dir; });
    if (same == current.end() || same->SHA != inc.SHA) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<std::timed_mutex> GitService::repoMutex(int64_t id) {
  // activeMu_ covers only the map lookup. The caller locks the returned mutex afterwards, so
  // waiting for one repository does not hold up the others.
  std::lock_guard lock(activeMu_);
  auto& m = active[id];
  if (!m) m = std::make_shared<std::timed_mutex>();
  return m;
}

Error GitService::PrepareRepository(const ds::GitRepo& repo, const std::string& dir, Duration limit) {
  const auto mu = repoMutex(repo.ID);
  // Gives up at once if the repository is in use, whereas GetDeployment waits up to its limit.
  std::unique_lock held(*mu, std::try_to_lock);
  if (!held.owns_lock()) return gitBusy(repo.ID);
  // Must come before the host lock, whose file lies in this directory.
  if (Error err = file::CreateDir(dir)) return err;
  GitHostLock hostLock;
  if (Error err = hostLock.take(dir, repo.ID, std::nullopt)) return err;
  if (!GitOnPath()) return Error::New("git is not installed, cannot deploy using git.");
  auto url = gitRemoteURL(repo.URL);
  if (!url.ok()) return url.err();
  const std::string cloneDir = Join({dir, std::to_string(repo.ID)});
  const auto cred = gitCredentialEnv(repo);

  struct stat st {};
  // Only a missing path leads straight to a clone; after another stat failure the origin check
  // below decides.
  bool clone = ::stat(cloneDir.c_str(), &st) != 0 && errno == ENOENT;
  if (!clone) {
    auto same = IsGitOrigin(cloneDir, *url, limit);
    // A failed query counts as a different origin, so a damaged clone is replaced and not
    // reported.
    clone = !same.ok() || !*same;
    if (clone) {
      log::Debug("removing {} as repo URL has changed", cloneDir);
      if (cloneDir != "/" && cloneDir.find(dir) != std::string::npos) {
        std::error_code ignored;  // a leftover makes the clone below fail
        std::filesystem::remove_all(cloneDir, ignored);
      }
    }
  }
  if (clone) {
    log::Debug("cloning repository {}", repo.ID);
    if (auto r = execGit(limit, {"clone", "--", *url, cloneDir}, cred); !r.ok()) return r.err();
  }
  // Updates the origin/ branches that GetDeployment resets to. The limit applies to each git
  // command separately, so the whole call can take several times as long.
  if (auto r = execGit(limit, {"-C", cloneDir, "fetch", "origin"}, cred); !r.ok()) return r.err();
  if (auto r = execGit(limit, {"-C", cloneDir, "fetch", "--tags"}, cred); !r.ok()) return r.err();
  return {};
}

Res<Deployment> GitService::GetDeployment(const ds::QTXGroup& group, const ds::GitRepo& repo,
                                          const std::string& commit, const std::string& dir, Duration limit) {
  // Commit and branch are later passed to git ahead of "--", where a text with a leading dash
  // would be read as an option.
  if (!commit.empty() && !helpers::IsSafeGitRef(commit)) return Errorf("refusing git commit {}", quote(commit));
  const ds::GitConfig cfg = group.GitConfig.value_or(ds::GitConfig{});
  if (!cfg.Branch.empty() && !helpers::IsSafeGitRef(cfg.Branch))
    return Errorf("refusing git branch {}", quote(cfg.Branch));
  // Absolute, so that the walked paths compare with the main file's path.
  auto absClone = Abs(Join({dir, std::to_string(repo.ID)}));
  if (!absClone.ok()) return Errorf("failed to resolve clone root: {}", absClone.err());
  const std::string& m = *absClone;

  // A negative limit becomes a deadline of now, which still allows one try at each lock. Both
  // locks share this deadline; the git commands after them get the full limit each.
  const auto until = GitClock::now() + std::chrono::nanoseconds(std::max<int64_t>(limit.ns, 0));
  const auto mu = repoMutex(repo.ID);
  std::unique_lock held(*mu, std::defer_lock);
  if (!held.try_lock_until(until)) return gitBusy(repo.ID);
  GitHostLock hostLock;
  // Unlike PrepareRepository this does not create dir, so a missing base directory fails here with
  // the open error. hostLock is declared after held and is therefore released before it.
  if (Error err = hostLock.take(dir, repo.ID, until)) return err;

  std::vector<std::string> checkout = {"-C", m, "checkout"};
  if (!commit.empty() || !cfg.Branch.empty()) {
    // A commit wins over the branch. The "--" after it makes git read the name as a revision and
    // not as a file path.
    checkout.push_back(commit.empty() ? cfg.Branch : commit);
    checkout.emplace_back("--");
  }
  if (auto r = execGit(limit, checkout); !r.ok()) return r.err();
  auto current = execGit(limit, {"-C", m, "branch", "--show-current"});
  if (!current.ok()) return current.err();
  std::vector<std::string> reset = {"-C", m, "reset", "--hard"};
  // No current branch means a detached HEAD, as after checking out a tag or hash: Branch "v1"
  // resets to "v1" itself. On branch "main" without a commit the target is "origin/main", which
  // moves the local branch to what was fetched. In the remaining case the reset has no target and
  // only discards local changes.
  if (current->empty() && !cfg.Branch.empty())
    reset.push_back(commit.empty() ? cfg.Branch : commit);
  else if (commit.empty())
    reset.push_back(Join({"origin", cfg.Branch}));
  if (auto r = execGit(limit, reset); !r.ok()) return r.err();

  auto hash = GetCommitHash(limit, m);
  if (!hash.ok()) return Errorf("failed to get hash for HEAD: {}", hash.err());
  auto message = GetCommitComment(limit, m);
  if (!message.ok()) return Errorf("failed to get comment for HEAD: {}", message.err());

  const std::string mainPath = Join({m, cfg.Dir, cfg.MainQTX});
  // Lexically first: probing a path outside would tell whether it exists.
  auto lexical = Rel(m, mainPath);
  // Only ".." as a whole element leads out: "../x" is refused, while a file named "..x" passes.
  if (!lexical.ok() || *lexical == ".." || lexical->starts_with("../"))
    return Error::New("main QTX resolves outside the repository");
  struct stat st {};
  if (::stat(mainPath.c_str(), &st) != 0 && errno == ENOENT)
    return Errorf("main QTX does not exists: {}", file::OsError("stat", mainPath, ENOENT));
  auto mainAbs = Abs(mainPath);
  if (!mainAbs.ok()) return Errorf("failed to get main QTX path: {}", mainAbs.err());

  const auto excludes = gitExcludes(cfg.Exclude);
  // withinRoot compares resolved paths, so the root must be resolved too; if the base directory
  // were a link, each entry would otherwise seem to lie outside.
  auto root = realpath(m);
  if (!root.ok()) return Errorf("failed to resolve clone root: {}", root.err());
  auto inside = withinRoot(*root, *mainAbs);
  if (!inside.ok()) return Errorf("failed to resolve main QTX path: {}", inside.err());
  if (!*inside) return Error::New("main QTX resolves outside the repository");

  GitWalk w{*root, *mainAbs, m, cfg.Dir, *hash, *message, excludes, {}, {}, {}};
  if (Error err = w.walk(Join({m, cfg.Dir}))) return err;
  // The main file can exist in the clone and still be missed, for instance with Dir "sub" and
  // MainQTX "../a", or when it lies below a hidden or excluded directory.
  if (!w.main) return Error::New("failed to get main QTX");
  Deployment d;
  d.main = std::move(*w.main);
  d.includes = std::move(w.includes);
  // Must follow the two moves, because gitChanged reads the new files from d.
  d.changed = gitChanged(group, d);
  return d;
}

Error VerifyGitRepo(Duration limit, const ds::GitRepo& repo) {
  auto url = gitRemoteURL(repo.URL);
  if (!url.ok()) return url.err();
  // Asks the remote directly, so the URL and the credentials are tried without a clone and without
  // the locks.
  auto r = execGit(limit, {"ls-remote", "--", *url, "HEAD"}, gitCredentialEnv(repo));
  return r.ok() ? Error() : r.err();
}

Res<std::string> GetCommitHash(Duration limit, const std::string& cloneDir) {
  auto r = execGit(limit, gitOnClone(cloneDir, {"rev-parse", "HEAD"}));
  if (!r.ok()) return r.err();
  return gitTrimTrailingNewlines(std::move(r).value());
}

Res<std::string> GetCommitComment(Duration limit, const std::string& cloneDir) {
  // %B is the raw message, subject and body; the newlines that git's output ends with are cut
  // below.
  auto r = execGit(limit, gitOnClone(cloneDir, {"log", "-1", "--pretty=%B"}));
  if (!r.ok()) return r.err();
  return gitTrimTrailingNewlines(std::move(r).value());
}

Res<bool> IsGitOrigin(const std::string& cloneDir, const std::string& expectedURL, Duration limit) {
  auto r = execGit(limit, gitOnClone(cloneDir, {"remote", "get-url", "origin"}));
  if (!r.ok()) return r.err();
  std::string_view text = *r;
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Both sides go through ParseURL and String, so they are compared in the same written form.
  auto origin = ParseURL(text);
  if (!origin.ok()) return origin.err();
  auto expected = ParseURL(expectedURL);
  if (!expected.ok()) return expected.err();
  return origin->String() == expected->String();
}

Res<ds::FileVersion> getFileVersion(const std::string& cloneDir, const std::string& groupDir,
                                    const std::string& path, const std::string& hash, const std::string& message) {
  auto bytes = file::Read(path);
  if (!bytes.ok()) return bytes.err();
  ds::FileVersion v;
  v.Name = gitBaseName(path);
  v.Source = gitBase64(*bytes);
  // Hashes the raw bytes and not the base64 text in Source.
  v.SHA = file::SHABuf(*bytes);
  v.GitSHA = hash;
  v.Description = message;
  const std::string prefix = groupDir.empty() ? cloneDir : Join({cloneDir, groupDir});
  std::string_view rest = path;
  // For clone "/r/7", group directory "g" and path "/r/7/g/sub/a" the rest is "/sub/a", and
  // "/sub/" goes to Clean. A file directly in the group directory leaves "/".
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  const size_t slash = rest.rfind('/');
  v.Dir = Clean(slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash + 1));
  return v;
}

// root must already have its links resolved; only path is resolved here.
Res<bool> withinRoot(const std::string& root, const std::string& path) {
  auto resolved = realpath(path);
  if (!resolved.ok()) return resolved.err();
  auto rel = Rel(root, *resolved);
  if (!rel.ok()) return Errorf("failed to relate {} to the clone root: {}", quote(*resolved), rel.err());
  return *rel == "." || (*rel != ".." && !rel->starts_with("../"));
}

}  // namespace tulmar::git
