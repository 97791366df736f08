/*
 * Builds an XML document in one string as the calls come in. open() pushes its tag on a stack
 * whose size sets the indent, close() pops it, and finish() closes what is left. Tag and attribute
 * names go out as given; attribute values and leaf text are escaped.
 */
#include "timeline/xml_writer.hpp"

std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // The cast keeps bytes from 0x80 up, negative where char is signed, from being
                // dropped as control characters.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
    return out;
}

XmlWriter::XmlWriter(std::string_view doctype) {
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (!doctype.empty()) out_ += "<!DOCTYPE " + std::string(doctype) + ">\n";
}

void XmlWriter::start(std::string_view tag, const Attrs& attrs) {
    out_.append(stack_.size() * 2, ' ');
    out_ += '<';
    out_ += tag;
    for (auto& [k, v] : attrs) out_ += " " + k + "=\"" + xmlEscape(v) + "\"";
}

void XmlWriter::open(std::string_view tag, const Attrs& attrs) {
    start(tag, attrs);
    out_ += ">\n";
    stack_.emplace_back(tag);
}

void XmlWriter::close() {
    if (stack_.empty()) return;
    std::string tag = std::move(stack_.back());
    stack_.pop_back();
    // Measured after the pop, so the end tag lines up with its start tag.
    out_.append(stack_.size() * 2, ' ');
    out_ += "</" + tag + ">\n";
}

void XmlWriter::empty(std::string_view tag, const Attrs& attrs) {
    start(tag, attrs);
    out_ += "/>\n";
}

void XmlWriter::leaf(std::string_view tag, std::string_view text, const Attrs& attrs) {
    start(tag, attrs);
    // Kept on one line, since an added break or indent would become part of the text.
    out_ += ">" + xmlEscape(text) + "</" + std::string(tag) + ">\n";
}

std::string XmlWriter::finish() {
    while (!stack_.empty()) close();
    return std::move(out_);
}
