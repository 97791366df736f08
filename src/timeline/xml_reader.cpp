/*
 * Turns XML text into a tree of nodes in one forward pass, and answers lookups on the finished
 * tree. parseXml runs a scanner whose document() skips the prolog and reads the root; element()
 * then calls itself for each child and passes attribute values and text through decode(). The
 * steps share one cursor, pos_, and on success leave it just past what they consumed. The first
 * error ends the parse and travels up through the recursion, and the partial tree is freed.
 */
#include "timeline/xml_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/strings.hpp"

std::string XmlNode::attr(std::string_view name) const {
    for (auto& [k, v] : attrs)
        if (k == name) return v;
    return "";
}

// Tells an attribute set to "" from a missing one, which attr() reports alike.
bool XmlNode::hasAttr(std::string_view name) const {
    for (auto& [k, v] : attrs)
        if (k == name) return true;
    return false;
}

// The node keeps ownership; the pointer is good only while the child stays in the tree.
const XmlNode* XmlNode::child(std::string_view name) const {
    for (auto& c : children)
        if (c->tag == name) return c.get();
    return nullptr;
}

std::string XmlNode::childText(std::string_view name) const {
    const XmlNode* c = child(name);
    return c ? trim(c->text) : "";
}

// Direct children only, in document order, borrowed like the result of child().
std::vector<const XmlNode*> XmlNode::all(std::string_view name) const {
    std::vector<const XmlNode*> out;
    for (auto& c : children)
        if (c->tag == name) out.push_back(c.get());
    return out;
}

namespace {

// The root is depth 0, so depth 256 is accepted and 257 refused. Parsing recurses once per level,
// and so does freeing the tree, so this bounds stack use.
constexpr size_t kMaxDepth = 256;

class XmlScanner {
public:
    explicit XmlScanner(std::string_view s) : s_(s) {}

    Result<std::unique_ptr<XmlNode>> document() {
        // A UTF-8 byte order mark is not whitespace here and would be reported as text outside the
        // root.
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        std::unique_ptr<XmlNode> root;
        while (true) {
            skipSpace();
            if (pos_ >= s_.size()) break;
            // Must come before element(): '?' and '!' pass nameChar, so a declaration would be
            // read as a tag.
            if (s_.substr(pos_, 2) == "<?" || s_.substr(pos_, 4) == "<!--" || s_.substr(pos_, 2) == "<!") {
                if (auto st = skipMarkup(); !st) return fail(st.error());
                continue;
            }
            if (s_[pos_] != '<') return bad("text outside the root element");
            if (root) return bad("a second root element");
            auto el = element(0);
            if (!el) return fail(el.error());
            root = std::move(*el);
        }
        if (!root) return bad("no element");
        return root;
    }

private:
    std::unexpected<Error> bad(std::string_view why) const {
        return failf("not well-formed XML at line {}: {}", lineAt(pos_), why);
    }
    // Counted on from the last answer: elements come in order, so reading stays linear.
    int lineAt(size_t p) const {
        p = std::min(p, s_.size());
        if (p < linePos_) {
            linePos_ = 0;
            line_ = 1;
        }
        for (; linePos_ < p; linePos_++)
            if (s_[linePos_] == '\n') line_++;
        return line_;
    }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool nameChar(char c) {
        return !space(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'';
    }
    void skipSpace() {
        while (pos_ < s_.size() && space(s_[pos_])) pos_++;
    }

    // <?...?>, <!--...-->, <!DOCTYPE ...> (with an internal subset in brackets).
    Status skipMarkup() {
        auto endAt = [&](std::string_view close) -> Status {
            auto e = s_.find(close, pos_);
            if (e == std::string_view::npos) return bad("an unclosed declaration or comment");
            pos_ = e + close.size();
            return ok();
        };
        if (s_.substr(pos_, 2) == "<?") return endAt("?>");
        if (s_.substr(pos_, 4) == "<!--") return endAt("-->");
        // Brackets are counted so that a '>' inside the subset does not end the declaration:
        // between '[' and ']' the depth is 1 and it is passed over, after the ']' the depth is 0
        // and it ends the scan.
        int depth = 0;
        for (; pos_ < s_.size(); pos_++) {
            if (s_[pos_] == '[') depth++;
            else if (s_[pos_] == ']') depth--;
            else if (s_[pos_] == '>' && depth <= 0) {
                pos_++;
                return ok();
            }
        }
        return bad("an unclosed declaration");
    }

    // Expands the references in one attribute value or text run. The output is not scanned again,
    // so &amp;lt; yields the four characters &lt; and not '<'. The cursor stays at the start of
    // the run, so an error names the line where the run begins.
    Result<std::string> decode(std::string_view raw) const {
        std::string out;
        out.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            auto semi = raw.find(';', i);
            if (semi == std::string_view::npos) return bad("an unfinished entity");
            std::string_view ent = raw.substr(i + 1, semi - i - 1);
            if (ent == "amp") out += '&';
            else if (ent == "lt") out += '<';
            else if (ent == "gt") out += '>';
            else if (ent == "quot") out += '"';
            else if (ent == "apos") out += '\'';
            else if (ent.starts_with('#')) {
                unsigned long cp = 0;
                bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
                std::string_view digits = ent.substr(hex ? 2 : 1);
                // Eight digits fit in 32 bits even in hex, so cp cannot wrap before the range
                // check.
                if (digits.empty() || digits.size() > 8) return bad("a bad character reference");
                for (char c : digits) {
                    int d = (c >= '0' && c <= '9') ? c - '0'
                            : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                            : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                             : -1;
                    if (d < 0) return bad("a bad character reference");
                    // For #x41: 4, then 4 * 16 + 1 = 65, which is 'A'.
                    cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
                }
                // Surrogates have no valid UTF-8 form, and XML does not allow the zero character.
                if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad("a bad character reference");
                appendUtf8(out, static_cast<char32_t>(cp));
            } else {
                return bad(fmt::format("an unknown entity &{};", ent));
            }
            i = semi;
        }
        return out;
    }

    // Expects the cursor on '<' and, on success, leaves it after the element's last '>'. The
    // caller owns the returned node.
    Result<std::unique_ptr<XmlNode>> element(size_t depth) {
        if (depth > kMaxDepth) return bad("elements nested too deeply");
        auto node = std::make_unique<XmlNode>();
        node->line = lineAt(pos_);
        pos_++;  // '<'
        size_t n0 = pos_;
        while (pos_ < s_.size() && nameChar(s_[pos_])) pos_++;
        if (pos_ == n0) return bad("an element without a name");
        node->tag = std::string(s_.substr(n0, pos_ - n0));
        // attributes
        while (true) {
            skipSpace();
            if (pos_ >= s_.size()) return bad("an unclosed tag");
            if (s_[pos_] == '/') {
                if (s_.substr(pos_, 2) != "/>") return bad("a stray '/' in a tag");
                pos_ += 2;
                return node;
            }
            if (s_[pos_] == '>') {
                pos_++;
                break;
            }
            size_t a0 = pos_;
            while (pos_ < s_.size() && nameChar(s_[pos_])) pos_++;
            if (pos_ == a0) return bad("a bad attribute");
            std::string name(s_.substr(a0, pos_ - a0));
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '=') return bad("an attribute without a value");
            pos_++;
            skipSpace();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return bad("an unquoted attribute value");
            char q = s_[pos_++];
            // Only the same kind of quote closes the value, so the other kind may appear inside
            // it.
            auto e = s_.find(q, pos_);
            if (e == std::string_view::npos) return bad("an unclosed attribute value");
            auto value = decode(s_.substr(pos_, e - pos_));
            if (!value) return fail(value.error());
            node->attrs.emplace_back(std::move(name), std::move(*value));
            pos_ = e + 1;
        }
        // content
        while (true) {
            if (pos_ >= s_.size()) return bad(fmt::format("<{}> is never closed", node->tag));
            if (s_[pos_] != '<') {
                auto e = s_.find('<', pos_);
                // With no '<' left the rest is taken as text, and the next pass reports the
                // element as never closed.
                if (e == std::string_view::npos) e = s_.size();
                auto text = decode(s_.substr(pos_, e - pos_));
                if (!text) return fail(text.error());
                node->text += *text;
                pos_ = e;
                continue;
            }
            if (s_.substr(pos_, 9) == "<![CDATA[") {
                auto e = s_.find("]]>", pos_);
                if (e == std::string_view::npos) return bad("an unclosed CDATA section");
                // Copied raw, without decode(), so '&' and '<' stand for themselves. The 9 is the
                // length of the opening mark: for the content "x" with pos_ 0, e is 10 and the
                // length is 10 - 0 - 9 = 1.
                node->text += s_.substr(pos_ + 9, e - pos_ - 9);
                pos_ = e + 3;
                continue;
            }
            if (s_.substr(pos_, 2) == "</") {
                pos_ += 2;
                size_t c0 = pos_;
                while (pos_ < s_.size() && nameChar(s_[pos_])) pos_++;
                if (s_.substr(c0, pos_ - c0) != node->tag) return bad(fmt::format("<{}> closed by another tag", node->tag));
                skipSpace();
                if (pos_ >= s_.size() || s_[pos_] != '>') return bad("an unclosed end tag");
                pos_++;
                return node;
            }
            if (s_.substr(pos_, 2) == "<?" || s_.substr(pos_, 4) == "<!--") {
                if (auto st = skipMarkup(); !st) return fail(st.error());
                continue;
            }
            auto child = element(depth + 1);
            if (!child) return fail(child.error());
            node->children.push_back(std::move(*child));
        }
    }

    std::string_view s_;
    // Must not pass s_.size(), since substr throws beyond it.
    size_t pos_ = 0;
    // Mutable because bad() and decode() are const yet advance the count. line_ is one plus the
    // newlines in the first linePos_ bytes.
    mutable size_t linePos_ = 0;
    mutable int line_ = 1;
};

}  // namespace

// The nodes hold copies, so the tree stays valid after the text is gone.
Result<std::unique_ptr<XmlNode>> parseXml(std::string_view text) { return XmlScanner(text).document(); }
