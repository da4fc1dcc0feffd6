#pragma once
// Test helper: reads what the Markdown exporters write back with real parsers, the
// cmark-gfm program (GitHub's own GFM parser) and PyYAML.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnholt::testing {

// The standard output of `command` (run by the shell) with `input` on its standard input.
inline std::string run_filter(const std::string& command, const std::string& input) {
  char path[] = "/tmp/varnholt-filter-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const bool written = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(fd);
  std::string output;
  if (written) {
    const std::string full = command + " < " + path;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(full.c_str(), "r"), ::pclose);
    if (pipe) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, n);
    }
  }
  ::unlink(path);
  if (!written) throw std::runtime_error("cannot write the filter input");
  return output;
}

// Unescapes the five XML entities that cmark writes.
inline std::string xml_text(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::char_traits<char>::length(entity), character);
    }
  }
  return text;
}

// The value of attribute `name` in an XML start tag, empty when absent.
inline std::string xml_attribute(const std::string& tag, const std::string& name) {
  const std::size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 3;
  return xml_text(tag.substr(start, tag.find('"', start) - start));
}

// The tree that cmark-gfm (tables, task lists, strikethrough) parses from `markdown`,
// written compactly: blocks and inlines as name[children] (name[] when empty), lists as list(bullet) or
// list(ordered:<start>), task items as task(x) or task( ), links and images with their
// destination, runs of text (with soft breaks as blanks, hard breaks as "\n", inline
// HTML as written, code as `x`) in double quotes.
inline std::string gfm_structure(const std::string& markdown) {
  const std::string xml =
      run_filter("cmark-gfm -e table -e tasklist -e strikethrough -t xml", markdown);
  std::string out;
  bool in_text = false;
  auto text = [&](const std::string& piece) {
    if (!in_text) out += '"';
    in_text = true;
    out += piece;
  };
  auto element = [&](const std::string& name) {
    if (in_text) out += '"';
    in_text = false;
    out += name;
  };
  std::size_t pos = xml.find("<document");
  pos = xml.find('\n', pos);
  while ((pos = xml.find('<', pos)) != std::string::npos) {
    const std::size_t gt = xml.find('>', pos);
    const std::string tag = xml.substr(pos, gt - pos + 1);
    const bool closing = tag[1] == '/';
    const bool empty = tag.ends_with("/>");
    std::size_t name_end = tag.find_first_of(" />", 1 + closing);
    const std::string name = tag.substr(1 + closing, name_end - 1 - closing);
    pos = gt + 1;
    if (name == "document") break;
    if (name == "text" || name == "code" || name == "html_inline") {
      const std::size_t close = xml.find("</" + name + ">", pos);
      std::string content = empty ? "" : xml_text(xml.substr(pos, close - pos));
      if (name == "code") content = "`" + content + "`";
      text(content);
      if (!empty) pos = close + name.size() + 3;
    } else if (name == "softbreak") {
      text(" ");
    } else if (name == "linebreak") {
      text("\\n");
    } else if (closing) {
      element("]");
    } else {
      std::string label = name;
      if (name == "list") {
        label = xml_attribute(tag, "type") == "ordered" ? "list(ordered:" + xml_attribute(tag, "start") + ")"
                                                         : "list(bullet)";
      } else if (name == "tasklist") {
        label = xml_attribute(tag, "completed") == "true" ? "task(x)" : "task( )";
      } else if (name == "link" || name == "image") {
        label = name + "(" + xml_attribute(tag, "destination") + ")";
      } else if (name == "code_block") {
        const std::size_t close = xml.find("</code_block>", pos);
        label = "code_block(" + xml_text(xml.substr(pos, close - pos)) + ")";
        element(label);
        pos = close + 13;
        continue;
      }
      element(label + (empty ? "[]" : "["));
    }
  }
  if (in_text) out += '"';
  return out;
}

// The documents of the YAML stream `yaml` as PyYAML reads them, as a JSON array
// (timestamps in ISO form).
inline nlohmann::json read_yaml_documents(const std::string& yaml) {
  const std::string json = run_filter(
      "python3 -c 'import json, sys, yaml; "
      "print(json.dumps(list(yaml.safe_load_all(sys.stdin.read())), default=lambda o: o.isoformat()))'",
      yaml);
  return nlohmann::json::parse(json);
}

}  // namespace varnholt::testing
