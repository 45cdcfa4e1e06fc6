// Build tool: turns a directory into an assembly file that includes every
// file's bytes with .incbin plus a table the EmbeddedFS reads, and a C++ file
// with the accessor of that table. It rewrites its outputs only when they
// change; the assembly lists every file's size and modification time, so any
// change of content is a change of the assembly. The depfile names every file
// and folder of the tree as an input of the stamp, so the build runs the tool
// again only when one of them changed, was added or was removed.
//
//   yol_embed_gen --root DIR --prefix NAME --symbol SYM --function NS::Fn
//                 --asm OUT.S --source OUT.cc --stamp OUT.stamp --depfile OUT.d
//                 [--require FILE --hint TEXT]

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Args {
  fs::path root;
  std::string prefix;
  std::string symbol;
  std::string function;
  fs::path asm_out;
  fs::path source_out;
  fs::path stamp;
  fs::path depfile;
  std::string require;
  std::string hint;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "yol_embed_gen: %s\n", message.c_str());
  std::exit(1);
}

Args ParseArgs(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) Die("every option takes a value");
  auto take = [&](const char* name, bool required) {
    auto it = values.find(name);
    if (it == values.end()) {
      if (required) Die(std::string("missing ") + name);
      return std::string();
    }
    return it->second;
  };
  Args args{.root = take("--root", true),
            .prefix = take("--prefix", false),
            .symbol = take("--symbol", true),
            .function = take("--function", true),
            .asm_out = take("--asm", true),
            .source_out = take("--source", true),
            .stamp = take("--stamp", true),
            .depfile = take("--depfile", true),
            .require = take("--require", false),
            .hint = take("--hint", false)};
  return args;
}

// A string literal for the GNU assembler: printable ASCII as it is, quotes
// and backslashes escaped, every other byte in octal.
std::string AsmString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

struct Entry {
  std::string name;  // path inside the tree, with the prefix
  fs::path file;     // absolute path on disk
  std::uintmax_t size;
  long long mtime;
};

// The files to embed and the folders holding them (whose modification times
// change when an entry is added or removed).
struct Tree {
  std::vector<Entry> entries;
  std::vector<fs::path> dirs;
};

Tree Collect(const Args& args) {
  std::error_code ec;
  const fs::path root = fs::absolute(args.root, ec).lexically_normal();
  if (!fs::is_directory(root, ec)) Die(root.string() + " is not a directory");
  Tree tree;
  tree.dirs.push_back(root);
  std::vector<Entry>& entries = tree.entries;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::directory_entry& e = *it;
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      tree.dirs.push_back(e.path());
      continue;
    }
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) {
      Die("cannot embed " + e.path().string() + ": not a regular file");
    }
    std::string name = e.path().lexically_relative(root).generic_string();
    if (!args.prefix.empty()) name = args.prefix + "/" + name;
    entries.push_back({name, e.path(), e.file_size(ec),
                       static_cast<long long>(e.last_write_time(ec).time_since_epoch().count())});
  }
  if (ec) Die("walk " + root.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::sort(tree.dirs.begin(), tree.dirs.end());
  return tree;
}

// A path as make's depfile syntax wants it: spaces, '#', backslashes and '$'
// escaped.
std::string DepfilePath(const fs::path& path) {
  std::string out;
  for (char c : path.string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

std::string Depfile(const Args& args, const Tree& tree) {
  std::error_code ec;
  std::string out = DepfilePath(fs::absolute(args.stamp, ec)) + ":";
  for (const fs::path& dir : tree.dirs) out += " \\\n  " + DepfilePath(dir);
  for (const Entry& e : tree.entries) out += " \\\n  " + DepfilePath(e.file);
  return out + "\n";
}

std::string Assembly(const Args& args, const std::vector<Entry>& entries) {
  std::ostringstream out;
  out << "/* Generated by yol_embed_gen; do not edit. */\n";
  for (const Entry& e : entries) out << "/* " << e.size << " " << e.mtime << " */\n";
  out << "\t.section .rodata.yol_embed,\"a\",%progbits\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "\t.balign 16\n.Ldata" << i << ":\n\t.incbin " << AsmString(entries[i].file.string())
        << "\n.Lend" << i << ":\n";
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << ".Lname" << i << ":\n\t.ascii " << AsmString(entries[i].name) << "\n";
  }
  // Absolute addresses need load-time relocation in a position-independent
  // executable, hence the relocatable read-only data section.
  out << "\t.section .data.rel.ro.yol_embed,\"aw\",%progbits\n\t.balign 8\n"
      << "\t.globl " << args.symbol << "_files\n"
      << "\t.type " << args.symbol << "_files, %object\n"
      << args.symbol << "_files:\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "\t.quad .Lname" << i << ", " << entries[i].name.size() << ", .Ldata" << i << ", .Lend"
        << i << " - .Ldata" << i << "\n";
  }
  out << "\t.size " << args.symbol << "_files, . - " << args.symbol << "_files\n"
      << "\t.globl " << args.symbol << "_count\n"
      << "\t.type " << args.symbol << "_count, %object\n"
      << "\t.balign 8\n"
      << args.symbol << "_count:\n\t.quad " << entries.size() << "\n"
      << "\t.size " << args.symbol << "_count, 8\n"
      << "\t.section .note.GNU-stack,\"\",%progbits\n";
  return out.str();
}

std::string Source(const Args& args) {
  const std::size_t colons = args.function.rfind("::");
  const std::string ns = colons == std::string::npos ? "" : args.function.substr(0, colons);
  const std::string fn =
      colons == std::string::npos ? args.function : args.function.substr(colons + 2);
  std::ostringstream out;
  out << "// Generated by yol_embed_gen; do not edit.\n"
      << "#include <span>\n\n#include \"ui/embedded_fs.h\"\n\n"
      << "extern \"C\" const yolvanex::ui::EmbeddedEntry " << args.symbol << "_files[];\n"
      << "extern \"C\" const std::size_t " << args.symbol << "_count;\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "std::span<const yolvanex::ui::EmbeddedEntry> " << fn << "() {\n"
      << "  return {" << args.symbol << "_files, " << args.symbol << "_count};\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
  return out.str();
}

void WriteIfChanged(const fs::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == content) return;
  }
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) Die("write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) Die("rename " + tmp.string() + ": " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  if (!args.require.empty()) {
    std::error_code ec;
    if (!fs::is_regular_file(args.root / args.require, ec)) {
      Die((args.root / args.require).string() + " is missing" +
          (args.hint.empty() ? "" : "; " + args.hint));
    }
  }
  const Tree tree = Collect(args);
  WriteIfChanged(args.asm_out, Assembly(args, tree.entries));
  WriteIfChanged(args.source_out, Source(args));
  WriteIfChanged(args.depfile, Depfile(args, tree));
  // The stamp is always touched: it is the output the build compares with
  // the tree, while the generated files keep their times when unchanged.
  std::ofstream stamp(args.stamp, std::ios::binary | std::ios::trunc);
  if (!stamp.flush()) Die("write " + args.stamp.string());
  return 0;
}
