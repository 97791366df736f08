#pragma once
// A minimal XML reader for timeline files: elements, attributes and text into a tree.
// Declarations, doctypes, comments and processing instructions are skipped; the five named
// entities and numeric character references are decoded; CDATA is text. No DTD processing
// (so no entity expansion of any size), no namespaces.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

struct XmlNode {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<std::unique_ptr<XmlNode>> children;
    std::string text;  // the element's own character data, joined
    int line = 0;      // where the element starts

    // The attribute's value, or "" when absent.
    std::string attr(std::string_view name) const;
    bool hasAttr(std::string_view name) const;
    // The first child element named `tag`, or nullptr.
    const XmlNode* child(std::string_view tag) const;
    // The trimmed text of the first child named `tag`, or "".
    std::string childText(std::string_view tag) const;
    std::vector<const XmlNode*> all(std::string_view tag) const;
};

// The document's root element; an error naming the line for text that is not well formed.
Result<std::unique_ptr<XmlNode>> parseXml(std::string_view text);
