#include "web/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "web/url.h"

namespace tarnwick::web {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};
constexpr TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".ico", "image/x-icon"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
};

}  // namespace

FileTree::FileTree(std::span<const EmbeddedFile> files) : files_(files) {}

const EmbeddedFile* FileTree::File(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it != files_.end() && it->name == name) return &*it;
  return nullptr;
}

FileTree::Kind FileTree::Stat(std::string_view name) const {
  if (name == ".") return Kind::kFolder;
  if (File(name)) return Kind::kFile;
  // A folder exists when some file's name starts with "<name>/"; such names
  // sort right after "<name>/".
  const std::string prefix = std::string(name) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it != files_.end() && it->name.substr(0, prefix.size()) == prefix) return Kind::kFolder;
  return Kind::kMissing;
}

const FileTree& AdminViews() {
  static const FileTree tree(std::span<const EmbeddedFile>(kAdminViewFiles, kAdminViewFilesCount));
  return tree;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    const size_t slash = name.find('/');
    const std::string_view seg = name.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

bool isStaticFile(const FileTree& fs, std::string_view path) {
  // The file server turns every ".../index.html" into a redirect.
  if (path.size() >= 11 && endsWith(path, "/index.html")) return true;
  std::string_view name;
  if (path == "/") {
    name = ".";
  } else {
    if (path.empty() || path.front() != '/') return false;
    name = path.substr(1);
    if (!ValidName(name)) return false;
  }
  return fs.Stat(name) != FileTree::Kind::kMissing;
}

std::string_view ContentTypeFor(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& row : kTypes)
    if (row.ext == ext) return row.type;
  return "application/octet-stream";
}

bool IsHashedAsset(std::string_view name) {
  constexpr std::string_view kFolder = "assets/";
  constexpr size_t kHashLength = 8;
  if (!name.starts_with(kFolder)) return false;
  const std::string_view base = name.substr(kFolder.size());
  if (base.find('/') != std::string_view::npos) return false;
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == base.size() || dot < kHashLength + 2) return false;
  const std::string_view hash = base.substr(dot - kHashLength, kHashLength);
  if (base[dot - kHashLength - 1] != '-') return false;
  return std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

StaticAnswer ServeStatic(const FileTree& fs, std::string_view path, std::string_view rawQuery) {
  StaticAnswer a;
  // path is decoded: the Location is escaped again and can name nothing but
  // a path of this server ("//host/index.html" must not send anyone away).
  auto redirectTo = [&](std::string target) {
    a.status = 301;
    a.location = LocalRedirectPath(target);
    if (!rawQuery.empty()) {
      a.location += '?';
      a.location += rawQuery;
    }
    return a;
  };
  if (endsWith(path, "/index.html")) return redirectTo(std::string(path.substr(0, path.size() - 10)));
  std::string name = path == "/" ? std::string(".") : std::string(path.substr(1));
  const FileTree::Kind kind = fs.Stat(name);
  if (kind == FileTree::Kind::kFolder) {
    if (path.back() != '/') return redirectTo(std::string(path) + "/");
    name = name == "." ? "index.html" : name + "index.html";
  }
  a.file = fs.File(name);
  if (a.file == nullptr) {
    a.status = 404;
    return a;
  }
  a.contentType = ContentTypeFor(a.file->name);
  if (a.file->name == "index.html") {
    a.cacheControl = "no-cache";
  } else if (IsHashedAsset(a.file->name)) {
    a.cacheControl = "public, max-age=31536000, immutable";
  }
  return a;
}

}  // namespace tarnwick::web
