/*
 * Clean, Join and Rel work on the path text alone; Abs asks the system for the working directory
 * and realpath for the links. Join, Rel and Abs all pass their input through Clean, so a ".." is
 * folded by text even where the element before it is a link on disk. Failures come back as an
 * error in the Res.
 */
#include "git/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "file/file.h"

namespace tulmar::git {

using helpers::Error;
using helpers::Res;

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  // dotdot is the length of out that a ".." must not cut into: the root slash, or the ".."
  // elements already kept. "a/../../b" empties out at the first "..", keeps the second and gives
  // "../b"; in "/../b" the ".." is dropped.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

Res<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  // Equal paths must leave here, because the loop below ends only at an element that differs.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return Error::New(fmt::format("Rel: can't make {} relative to {}", targpath, basepath));
  };
  if (baseSlashed != targSlashed) return cannot();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // What is left of the base costs one ".." per element: from "/a/b" to "/a/c/d" the loop stops at
  // "b" against "c", which gives "../c/d".
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i)
      if (base[i] == '/') out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

Res<std::string> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char wd[PATH_MAX];
  if (::getcwd(wd, sizeof wd) == nullptr) return file::OsError("getwd", ".", errno);
  return Join({wd, path});
}

Res<std::string> realpath(const std::string& path) {
  // A null buffer makes the C library allocate the result, so it is copied and then freed here.
  // The call fails when an element of the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return file::OsError("lstat", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace tulmar::git
