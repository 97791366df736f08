#pragma once
// A small XML writer: elements, attributes and text, escaped and indented two spaces.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text with &, <, >, " and ' written as entities, and control characters XML 1.0 cannot
// hold dropped.
std::string xmlEscape(std::string_view s);

class XmlWriter {
public:
    using Attrs = std::vector<std::pair<std::string, std::string>>;

    // The declaration, and a doctype line when `doctype` is not empty.
    explicit XmlWriter(std::string_view doctype = "");
    void open(std::string_view tag, const Attrs& attrs = {});
    void close();
    void empty(std::string_view tag, const Attrs& attrs = {});  // <tag a="b"/>
    void leaf(std::string_view tag, std::string_view text, const Attrs& attrs = {});
    // Every element closed; the document's text.
    std::string finish();

private:
    void start(std::string_view tag, const Attrs& attrs);
    std::string out_;
    std::vector<std::string> stack_;
};
