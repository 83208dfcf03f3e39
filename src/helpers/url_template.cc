/*
 * Reads a text template language with {{...}} actions and runs it over one record of named
 * strings. TemplateSet::Parse sends the text through Lexer for tokens and Parser for node trees,
 * then stores the trees by name. TemplateSet::Execute has checkCalls confirm that every reachable
 * template exists, then lets Exec walk the tree with a current value, a variable stack and limits
 * on steps, call depth and output. Values printed by actions are HTML-escaped unless their
 * pipeline ends in html. Errors travel as a false return with the first message kept.
 */
#include "helpers/url_template.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "helpers/quote.h"

namespace tulmar::helpers {

namespace {

// ---- Lexer ----

enum class Tok {
  Text, Left, Right, Space, Ident, Field, Variable, Dot, String, Char, Number, Bool, Nil,
  Pipe, LParen, RParen, Declare, Assign, Comma, End, Error,
  // keywords
  KwIf, KwElse, KwEnd, KwRange, KwWith, KwDefine, KwTemplate, KwBlock, KwBreak, KwContinue,
};

// For literals and names val is the source spelling, not the meaning: strings keep their quotes,
// fields their leading dot and variables their $. line is where the token starts, for messages.
struct Token {
  Tok type;
  std::string val;
  int line = 1;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as word characters, which keeps a UTF-8 name in one piece. Callers that
// want plain ASCII letters and digits must test further, as queryEscape does.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits the text into tokens in one pass. pos moves only through advance, because that is what
// keeps line right. When run returns false, err has the message and out holds the tokens up to
// that point; when it returns true, the last token is End, and Parser depends on that.
struct Lexer {
  std::string_view in;
  size_t pos = 0;
  int line = 1;
  int parens = 0;
  std::vector<Token> out;
  std::string err;

  void emit(Tok t, std::string v, int at) { out.push_back(Token{t, std::move(v), at}); }
  // Counts the newlines it passes and stops at the end of the input, so n may be too large.
  void advance(size_t n) {
    for (size_t i = 0; i < n && pos < in.size(); ++i, ++pos)
      if (in[pos] == '\n') ++line;
  }
  bool fail(std::string m) {
    err = fmt::format("{}: {}", line, m);
    return false;
  }

  bool run() {
    while (pos < in.size()) {
      size_t open = in.find("{{", pos);
      size_t textEnd = open == std::string_view::npos ? in.size() : open;
      std::string_view text = in.substr(pos, textEnd - pos);
      // A left trim marker needs a blank after the dash: "{{- 3}}" trims and prints 3, while
      // "{{-3}}" prints -3.
      const bool trimLeft =
          open != std::string_view::npos && open + 3 < in.size() && in[open + 2] == '-' && isSpace(in[open + 3]);
      if (trimLeft)
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
      int at = line;
      advance(textEnd - pos);
      if (!text.empty()) emit(Tok::Text, std::string(text), at);
      if (open == std::string_view::npos) break;
      if (!action(trimLeft)) return false;
    }
    emit(Tok::End, "", line);
    return true;
  }

  // After an action's "}}": skips the whitespace after a right trim marker.
  void afterRight(bool trimRight) {
    if (trimRight)
      while (pos < in.size() && isSpace(in[pos])) advance(1);
  }

  // Whether a right delimiter (with its trim marker) starts at pos.
  bool rightAt(bool* trim) const {
    if (in.substr(pos, 2) == "}}") {
      *trim = false;
      return true;
    }
    if (pos < in.size() && isSpace(in[pos]) && in.substr(pos + 1, 3) == "-}}") {
      *trim = true;
      return true;
    }
    return false;
  }

  bool action(bool trimLeft) {
    emit(Tok::Left, "{{", line);
    advance(trimLeft ? 4 : 2);
    if (in.substr(pos, 2) == "/*") {
      size_t close = in.find("*/", pos + 2);
      if (close == std::string_view::npos) return fail("unclosed comment");
      advance(close + 2 - pos);
      bool trim = false;
      if (!rightAt(&trim)) return fail("comment ends before closing delimiter");
      out.pop_back();  // comments leave nothing
      advance(trim ? 4 : 2);
      afterRight(trim);
      return true;
    }
    parens = 0;
    while (true) {
      if (pos >= in.size()) return fail("unclosed action");
      bool trim = false;
      // Tested before the blank case, since the blank of " -}}" would otherwise become a Space
      // token and the dash a number.
      if (rightAt(&trim)) {
        if (parens > 0) return fail("unclosed left paren");
        emit(Tok::Right, "}}", line);
        advance(trim ? 4 : 2);
        afterRight(trim);
        return true;
      }
      char c = in[pos];
      int at = line;
      if (isSpace(c)) {
        size_t e = pos;
        while (e < in.size() && isSpace(in[e])) {
          // Leaves the last blank of a run for the trim marker: in "x  -}}" the first blank
          // becomes a token and the second starts the marker.
          if (in.substr(e + 1, 3) == "-}}" ) break;
          ++e;
        }
        if (e == pos) e = pos + 1;
        advance(e - pos);
        // A run of blanks gives one Space token. The parser needs it: it separates arguments, and
        // it tells "$x.Name" from "$x .Name".
        emit(Tok::Space, " ", at);
      } else if (c == '|') {
        advance(1), emit(Tok::Pipe, "|", at);
      } else if (c == '(') {
        advance(1), ++parens, emit(Tok::LParen, "(", at);
      } else if (c == ')') {
        if (--parens < 0) return fail("unexpected right paren");
        advance(1), emit(Tok::RParen, ")", at);
      } else if (c == ',') {
        advance(1), emit(Tok::Comma, ",", at);
      } else if (c == ':') {
        if (in.substr(pos, 2) != ":=") return fail("expected :=");
        advance(2), emit(Tok::Declare, ":=", at);
      } else if (c == '=') {
        advance(1), emit(Tok::Assign, "=", at);
      } else if (c == '"') {
        size_t e = pos + 1;
        while (e < in.size() && in[e] != '"') {
          if (in[e] == '\n') return fail("unterminated quoted string");
          // Steps over the escaped character, so \" does not end the string. A backslash at the
          // very end pushes e past the input, which the test after the loop catches. The token
          // keeps its quotes and escapes; unquote decodes them later.
          if (in[e] == '\\') ++e;
          ++e;
        }
        if (e >= in.size()) return fail("unterminated quoted string");
        emit(Tok::String, std::string(in.substr(pos, e + 1 - pos)), at);
        advance(e + 1 - pos);
      } else if (c == '`') {
        size_t e = in.find('`', pos + 1);
        if (e == std::string_view::npos) return fail("unterminated raw quoted string");
        emit(Tok::String, std::string(in.substr(pos, e + 1 - pos)), at);
        advance(e + 1 - pos);
      } else if (c == '\'') {
        size_t e = pos + 1;
        while (e < in.size() && in[e] != '\'') {
          if (in[e] == '\n') return fail("unterminated character constant");
          if (in[e] == '\\') ++e;
          ++e;
        }
        if (e >= in.size()) return fail("unterminated character constant");
        emit(Tok::Char, std::string(in.substr(pos, e + 1 - pos)), at);
        advance(e + 1 - pos);
      } else if (c == '$') {
        // "$" with no name after it is a variable too: the value the template was called with.
        size_t e = pos + 1;
        while (e < in.size() && isAlnum(in[e])) ++e;
        emit(Tok::Variable, std::string(in.substr(pos, e - pos)), at);
        advance(e - pos);
      } else if (c == '.') {
        // ".5" is a number, ".Name" a field, and a dot with neither after it is the current value.
        if (pos + 1 < in.size() && isDigit(in[pos + 1])) {
          if (!number(at)) return false;
          continue;
        }
        size_t e = pos + 1;
        while (e < in.size() && isAlnum(in[e])) ++e;
        if (e == pos + 1) {
          emit(Tok::Dot, ".", at);
        } else {
          emit(Tok::Field, std::string(in.substr(pos, e - pos)), at);
        }
        advance(e - pos);
      } else if (c == '+' || c == '-' || isDigit(c)) {
        if (!number(at)) return false;
      } else if (isAlnum(c)) {
        size_t e = pos;
        while (e < in.size() && isAlnum(in[e])) ++e;
        std::string word(in.substr(pos, e - pos));
        advance(e - pos);
        static const std::map<std::string, Tok, std::less<>> kWords = {
            {"if", Tok::KwIf},         {"else", Tok::KwElse},         {"end", Tok::KwEnd},
            {"range", Tok::KwRange},   {"with", Tok::KwWith},         {"define", Tok::KwDefine},
            {"template", Tok::KwTemplate}, {"block", Tok::KwBlock},   {"break", Tok::KwBreak},
            {"continue", Tok::KwContinue}, {"true", Tok::Bool},       {"false", Tok::Bool},
            {"nil", Tok::Nil}};
        auto it = kWords.find(word);
        emit(it == kWords.end() ? Tok::Ident : it->second, word, at);
      } else {
        return fail(fmt::format("unrecognized character in action: {}", quote(std::string_view(&in[pos], 1))));
      }
    }
  }

  // Takes a generous run and judges nothing: "12ab" is one token that parseNumber refuses later. A
  // sign inside is taken only right after e or E, so "1e+5" stays whole while "1+5" splits in two.
  bool number(int at) {
    size_t e = pos;
    if (in[e] == '+' || in[e] == '-') ++e;
    while (e < in.size() && (isAlnum(in[e]) || in[e] == '.' ||
                             ((in[e] == '+' || in[e] == '-') && e > pos && (in[e - 1] == 'e' || in[e - 1] == 'E'))))
      ++e;
    emit(Tok::Number, std::string(in.substr(pos, e - pos)), at);
    advance(e - pos);
    return true;
  }
};

// ---- Values ----

struct Value {
  enum Kind { Missing, Nil, Bool, Int, Byte, Float, String, Record } kind = Missing;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  const TemplateRecord* rec = nullptr;

  static Value Str(std::string v) {
    Value x;
    x.kind = String;
    x.s = std::move(v);
    return x;
  }
  static Value Boolean(bool v) {
    Value x;
    x.kind = Bool;
    x.b = v;
    return x;
  }
  static Value Integer(int64_t v, Kind k = Int) {
    Value x;
    x.kind = k;
    x.i = v;
    return x;
  }
};

std::string typeName(const Value& v) {
  switch (v.kind) {
    case Value::Missing: return "invalid";
    case Value::Nil: return "nil";
    case Value::Bool: return "bool";
    case Value::Int: return "int";
    case Value::Byte: return "uint8";
    case Value::Float: return "float64";
    case Value::String: return "string";
    case Value::Record: return v.rec->typeName;
  }
  return "invalid";
}

// The shortest %g form with an exponent from 6 digits on.
std::string formatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double;
  // the exponent is then read from that text to choose the form.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  // 123456 has exponent 5 and stays fixed; 1234567 has 6 and becomes 1.234567e+06. At the small
  // end 0.0001 stays and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, epos);
    return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Sets of printf flags, as the verbs read them.
struct PrintFlags {
  bool plus = false, minus = false, space = false, zero = false, sharp = false;
};

// Pads to width on the left (with zeros when asked) or, with '-', on the right.
std::string padTo(std::string s, size_t width, const PrintFlags& fl) {
  if (s.size() >= width) return s;
  // A left-aligned value is not zero-filled, since zeros on the right would change the number:
  // with '-' the zero flag is ignored.
  std::string pad(width - s.size(), fl.zero && !fl.minus ? '0' : ' ');
  return fl.minus ? s + pad : pad + s;
}

// A float under %e %E %f %F %g %G (and %v as %g) the way the language's
// printf writes it: prec < 0 is the default (6, or the shortest form for
// %g), then the sign flags, '#' keeping the point and the trailing zeros,
// and zero padding after the sign but never for Inf and NaN.
std::string formatFloatVerb(double v, char verb, int prec, PrintFlags fl, size_t width) {
  const bool nan = std::isnan(v);
  const bool special = nan || std::isinf(v);
  std::string num;
  if (special) {
    // From here on num[0] is a sign, an explicit '+' included. The steps below depend on it, and
    // the finite case removes an unwanted plus at the very end.
    num = nan ? "+NaN" : v > 0 ? "+Inf" : "-Inf";
  } else {
    // Setting bit 0x20 lower-cases an ASCII letter, so E, F and G share the forms of e, f and g;
    // the capital E is put back further down.
    const char lower = verb == 'v' ? 'g' : static_cast<char>(verb | 0x20);
    std::string s;
    if (lower == 'g' && prec < 0) {
      s = formatFloat(v);
    } else {
      const int p = prec < 0 ? 6 : prec;
      const auto form = lower == 'e'   ? std::chars_format::scientific
                        : lower == 'f' ? std::chars_format::fixed
                                       : std::chars_format::general;
      // Room for the 309 integer digits of the largest double, sign,
      // point, exponent and the asked-for digits.
      s.resize(static_cast<size_t>(p) + 340);
      auto r = std::to_chars(s.data(), s.data() + s.size(), v, form, p);
      s.resize(static_cast<size_t>(r.ptr - s.data()));
    }
    if (verb == 'E' || verb == 'G')
      for (char& ch : s)
        if (ch == 'e') ch = 'E';
    num = s[0] == '-' ? s : "+" + s;
  }
  if (fl.space && num[0] == '+' && !fl.plus) num[0] = ' ';
  if (special) {
    if (nan && !fl.space && !fl.plus) num.erase(0, 1);
    fl.zero = false;
    return padTo(num, width, fl);
  }
  if (fl.sharp && verb != 'v') {
    // digits is how many significant digits are still to be filled in. For %e and %f it is 0, as
    // those already print their full precision and can lack just the point. %#g of 1.5 starts at
    // 6, counts two, and appends four zeros: 1.50000.
    int digits = verb == 'g' || verb == 'G' ? (prec < 0 ? 6 : prec) : 0;
    std::string tail;
    bool point = false, nonzero = false;
    for (size_t k = 1; k < num.size(); ++k) {
      const char ch = num[k];
      if (ch == '.') {
        point = true;
      } else if (ch == 'e' || ch == 'E') {
        tail = num.substr(k);
        num.resize(k);
        break;
      } else {
        nonzero = nonzero || ch != '0';
        if (nonzero) --digits;
      }
    }
    if (!point) {
      // A lone 0 has no significant digit for the loop to count, yet it fills one place: %#g of 0
      // gives 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  // The sign is shown. Zeros go between it and the digits: "%+06.1f" of 2.5 gives +002.5, where
  // padTo would put them before the sign.
  if (fl.plus || num[0] != '+') {
    if (fl.zero && !fl.minus && width > num.size())
      return num[0] + std::string(width - num.size(), '0') + num.substr(1);
    return padTo(num, width, fl);
  }
  return padTo(num.substr(1), width, fl);
}

std::string printValue(const Value& v) {
  switch (v.kind) {
    case Value::Missing: return "<no value>";
    case Value::Nil: return "<nil>";
    case Value::Bool: return v.b ? "true" : "false";
    case Value::Int:
    case Value::Byte: return std::to_string(v.i);
    case Value::Float: return formatFloat(v.f);
    case Value::String: return v.s;
    case Value::Record: {
      std::string out = "{";
      for (size_t i = 0; i < v.rec->fields.size(); ++i) out += (i ? " " : "") + v.rec->fields[i].second;
      return out + "}";
    }
  }
  return "";
}

// Decides if, with, and, or and not. Zero, the empty string, nil and a missing value are false; a
// record is true even without fields.
bool truth(const Value& v) {
  switch (v.kind) {
    case Value::Missing:
    case Value::Nil: return false;
    case Value::Bool: return v.b;
    case Value::Int:
    case Value::Byte: return v.i != 0;
    case Value::Float: return v.f != 0;
    case Value::String: return !v.s.empty();
    case Value::Record: return true;
  }
  return false;
}

// Escapes in one pass, so an ampersand it writes is not escaped again. A NUL byte becomes U+FFFD,
// written as its three UTF-8 bytes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsEscape(std::string_view s) {
  std::string out;
  // unsigned matters: as a signed char, a UTF-8 byte would compare below ' ' and be escaped as a
  // control character.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < ' ') out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // isAlnum also accepts '_' and bytes from 0x80, hence the extra tests. "a b&é" gives
    // a+b%26%C3%A9.
    if (isAlnum(static_cast<char>(c)) && c < 0x80 && c != '_') out += static_cast<char>(c);
    else if (c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// fmt.Sprint: a blank between operands where neither is a string.
std::string sprint(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // print 1 2 "a" gives "1 2a", and print "a" "b" gives "ab".
    if (i > 0 && args[i].kind != Value::String && args[i - 1].kind != Value::String) out += ' ';
    out += printValue(args[i]);
  }
  return out;
}

// ---- Parse tree ----

struct Pipe;

// One term of a command. literal holds the value of Bool, Number and String; pipe is set for
// SubPipe alone. For a Field, chain includes the first name and so is never empty; for Variable
// and SubPipe it may be.
struct Operand {
  enum Kind { Dot, Field, Variable, Func, Bool, Number, String, Nil, SubPipe } kind = Dot;
  std::string name;                 // variable, function
  std::vector<std::string> chain;   // field names after the term
  Value literal;
  std::shared_ptr<Pipe> pipe;
  std::string text;                 // for messages
};

// args[0] is the function or value and the rest are its arguments. The parser stores no command
// without args[0], and Exec reads it unchecked.
struct Command {
  std::vector<Operand> args;
  int line = 1;
};

// The commands run left to right, each result becoming the last argument of the next. decl names
// the variables that take the final result: new ones with :=, existing ones when assign is set.
struct Pipe {
  std::vector<std::string> decl;
  bool assign = false;
  std::vector<Command> cmds;
  int line = 1;
};

struct Node;
using NodeList = std::vector<std::shared_ptr<Node>>;

// hasPipe matters for Template, where it tells a call with data from one without; an Action fills
// pipe but leaves hasPipe false. list is the body and elseList the {{else}} branch of If, Range
// and With.
struct Node {
  enum Kind { Text, Action, If, Range, With, Template, Break, Continue } kind = Text;
  std::string text;  // text, template name
  Pipe pipe;
  bool hasPipe = false;
  NodeList list, elseList;
  int line = 1;
};

// The parser refuses names not in this set. A name added here needs its own branch in Exec::call,
// whose last branch takes whatever is left for a comparison.
const std::set<std::string, std::less<>>& builtins() {
  static const std::set<std::string, std::less<>> s = {"and", "call", "html", "index", "slice", "js",  "len",
                                                        "not", "or",   "print", "printf", "println", "urlquery",
                                                        "eq",  "ge",   "gt",   "le",    "lt",     "ne"};
  return s;
}

// Reads a quoted string or character constant; false when malformed.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2) return false;
  const char quoteChar = q.front();
  const std::string_view body = q.substr(1, q.size() - 2);
  if (quoteChar == '`') {
    for (char c : body)
      if (c != '\r') out += c;
    return true;
  }
  auto digit = [](char h, int base) {
    int d = isDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : 99;
    return d < base ? d : -1;
  };
  // The value of `n` digits of `base` at body[i]; false when short or bad.
  auto number = [&](size_t i, size_t n, int base, uint32_t& v) {
    if (i + n > body.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      int d = digit(body[i + k], base);
      if (d < 0) return false;
      v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    }
    return true;
  };
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    c = body[i];
    uint32_t v = 0;
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"':
      case '\'':
        // Only the constant's own quote may be escaped: \' inside double quotes is an error.
        if (c != quoteChar) return false;
        out += c;
        break;
      case 'x':
        if (!number(i + 1, 2, 16, v)) return false;
        out += static_cast<char>(v);
        i += 2;
        break;
      case 'u':
      case 'U': {
        const size_t n = c == 'u' ? 4 : 8;
        // Surrogates and values above 0x10FFFF have no UTF-8 form.
        if (!number(i + 1, n, 16, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        AppendRune(out, v);
        i += n;
        break;
      }
      default:
        // Three octal digits, the first being c itself, which is why the read starts at i. \101 is
        // 65, or A; \400 is 256 and fails, as does an unknown letter, which is no octal digit.
        if (!number(i, 3, 8, v) || v > 255) return false;
        out += static_cast<char>(v);
        i += 2;
    }
  }
  return true;
}

// An integer or float constant of the language; none when malformed or
// not implemented (complex, hex floats).
std::optional<Value> parseNumber(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view t = s;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  int base = 10;
  // A prefix selects the base and is then removed. A leading 0 with no point or exponent also
  // means octal, so 017 is 15 and 08 is refused.
  if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16;
  else if (t.size() > 1 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) base = 8;
  else if (t.size() > 1 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) base = 2;
  if (base != 10) t.remove_prefix(2);
  else if (t.size() > 1 && t[0] == '0' && t.find_first_of(".eE") == std::string_view::npos) base = 8;
  // A hexadecimal e is a digit, so the search for a point or exponent counts in base 10 alone:
  // 0x1e is the integer 30, 1e3 the float 1000.
  if (base != 10 || t.find_first_of(".eE") == std::string_view::npos) {
    uint64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty()) return std::nullopt;
    // The sign was removed, so v is a magnitude: up to 2^63 - 1, or 2^63 when negative.
    if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
    // Negating while still unsigned avoids overflow for -9223372036854775808, whose magnitude does
    // not fit in int64_t.
    return Value::Integer(neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  Value x;
  x.kind = Value::Float;
  x.f = neg ? -d : d;
  return x;
}

// Recursive descent over the tokens. vars_ lists the names in scope, so the use of an undeclared
// variable can be refused while parsing. A method that returns false has set err_ and leaves
// position, depth and scope as they were at that moment; the parse ends there.
class Parser {
 public:
  Parser(std::string name, std::vector<Token> toks) : name_(std::move(name)), toks_(std::move(toks)) {}

  // Top level: the root list and the definitions.
  bool Run(NodeList& root, std::map<std::string, NodeList>& defs) {
    defs_ = &defs;
    vars_ = {"$"};
    while (peek().type != Tok::End) {
      if (peek().type == Tok::Left && peekNonSpace(1).type == Tok::KwDefine) {
        next();
        nextNonSpace();
        if (!definition()) return false;
        continue;
      }
      std::shared_ptr<Node> n;
      if (!textOrAction(n)) return false;
      root.push_back(std::move(n));
    }
    return err_.empty();
  }

  std::string Message() const { return err_; }

 private:
  // Clamped to the last token, which is End, so looking ahead near the end keeps returning End.
  const Token& peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Token& peekNonSpace(size_t k) const {
    size_t p = pos_ + k;
    while (p < toks_.size() - 1 && toks_[p].type == Tok::Space) ++p;
    return toks_[std::min(p, toks_.size() - 1)];
  }
  // Does not move past End. The reference stays valid while the parser lives, because toks_ is not
  // changed after construction.
  const Token& next() {
    const Token& t = peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  const Token& nextNonSpace() {
    while (peek().type == Tok::Space) next();
    return next();
  }
  bool fail(int line, std::string msg) {
    // A later message does not replace the first, which is the closest to the cause; callers up
    // the chain just pass the false on.
    if (err_.empty()) err_ = fmt::format("template: {}:{}: {}", name_, line, msg);
    return false;
  }
  bool deeper(int line) {
    // A nested list or parenthesis takes a level and gives it back when it ends well, so
    // constructs that follow one another do not add up.
    if (++depth_ > kTemplateMaxNesting) return fail(line, "template nesting too deep");
    return true;
  }

  bool definition() {
    int line = peek().line;
    const Token& nameTok = nextNonSpace();
    std::string name;
    if (nameTok.type != Tok::String || !unquote(nameTok.val, name)) return fail(line, "unexpected name in define clause");
    if (nextNonSpace().type != Tok::Right) return fail(line, "unexpected token in define clause");
    // A definition sees none of the variables around it, only $. The outer list comes back after
    // the body.
    std::vector<std::string> saved = std::move(vars_);
    vars_ = {"$"};
    NodeList body;
    Tok end = Tok::End;
    if (!itemList(body, end, line)) return false;
    if (end != Tok::KwEnd) return fail(line, "unexpected {{else}} in define");
    vars_ = std::move(saved);
    addDefinition(name, std::move(body));
    return true;
  }

  void addDefinition(const std::string& name, NodeList body) {
    auto it = defs_->find(name);
    // Of two definitions with one name the later wins, unless its body is blank.
    if (it != defs_->end() && isEmpty(body)) return;
    (*defs_)[name] = std::move(body);
  }

 public:
  static bool isEmpty(const NodeList& l) {
    for (const auto& n : l) {
      if (n->kind != Node::Text) return false;
      for (char c : n->text)
        if (!isSpace(c)) return false;
    }
    return true;
  }

 private:
  // Items up to {{end}} or {{else}}; `end` tells which.
  bool itemList(NodeList& list, Tok& end, int line) {
    if (!deeper(line)) return false;
    while (true) {
      if (peek().type == Tok::End) return fail(peek().line, "unexpected EOF");
      if (peek().type == Tok::Left) {
        Tok k = peekNonSpace(1).type;
        // For {{end}} the whole action is consumed. For {{else}} reading stops after the keyword,
        // because control still has to see whether "if" or the closing delimiter follows.
        if (k == Tok::KwEnd || k == Tok::KwElse) {
          next();
          const int at = nextNonSpace().line;
          if (k == Tok::KwEnd && nextNonSpace().type != Tok::Right) return fail(at, "unexpected token in {{end}}");
          end = k;
          --depth_;
          return true;
        }
      }
      std::shared_ptr<Node> n;
      if (!textOrAction(n)) return false;
      list.push_back(std::move(n));
    }
  }

  bool textOrAction(std::shared_ptr<Node>& n) {
    const Token& t = next();
    n = std::make_shared<Node>();
    n->line = t.line;
    if (t.type == Tok::Text) {
      n->kind = Node::Text;
      n->text = t.val;
      return true;
    }
    if (t.type != Tok::Left) return fail(t.line, "unexpected token");
    return action(*n);
  }

  bool action(Node& n) {
    const Token& t = nextNonSpace();
    n.line = t.line;
    switch (t.type) {
      case Tok::KwIf: return control(n, Node::If, "if");
      case Tok::KwRange: return control(n, Node::Range, "range");
      case Tok::KwWith: return control(n, Node::With, "with");
      case Tok::KwTemplate: return templateCall(n, false);
      case Tok::KwBlock: return templateCall(n, true);
      case Tok::KwBreak:
      case Tok::KwContinue:
        // fmt halves the doubled braces: the text reads {{break}} outside {{range}}.
        if (rangeDepth_ == 0) return fail(t.line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", t.val));
        if (nextNonSpace().type != Tok::Right) return fail(t.line, fmt::format("unexpected token in {{{{{}}}}}", t.val));
        n.kind = t.type == Tok::KwBreak ? Node::Break : Node::Continue;
        return true;
      case Tok::KwEnd: return fail(t.line, "unexpected {{end}}");
      case Tok::KwElse: return fail(t.line, "unexpected {{else}}");
      case Tok::KwDefine: return fail(t.line, "unexpected {{define}}: a definition is only allowed at the top level");
      default: break;
    }
    // Gives the first token back for pipeline to read. It is at most the closing delimiter, never
    // End, as the lexer closes every action, so next() did move pos_.
    --pos_;
    n.kind = Node::Action;
    return pipeline(n.pipe, "command", Tok::Right, false);
  }

  bool control(Node& n, Node::Kind kind, std::string_view context) {
    n.kind = kind;
    n.hasPipe = true;
    // Variables declared in the pipeline or in either branch go out of scope together when the
    // construct ends.
    const size_t vars = vars_.size();
    if (!pipeline(n.pipe, context, Tok::Right, kind == Node::Range)) return false;
    // Raised for the body alone: {{break}} in the {{else}} of a range belongs to an outer range,
    // if there is one.
    if (kind == Node::Range) ++rangeDepth_;
    Tok end = Tok::End;
    if (!itemList(n.list, end, n.line)) return false;
    if (kind == Node::Range) --rangeDepth_;
    if (end == Tok::KwElse) {
      if (peekNonSpace(0).type == Tok::KwIf && kind == Node::If) {
        // {{else if ...}}: an if in the else branch that ends with this one.
        auto inner = std::make_shared<Node>();
        inner->line = peek().line;
        nextNonSpace();
        if (!control(*inner, Node::If, "if")) return false;
        n.elseList.push_back(std::move(inner));
        vars_.resize(vars);
        return true;
      }
      // Just the closing delimiter is left to accept, so {{else with ...}}, and {{else if ...}} in
      // a range or with, are refused.
      if (peekNonSpace(0).type != Tok::Right) return fail(n.line, "unsupported construct after {{else}}");
      nextNonSpace();
      if (!itemList(n.elseList, end, n.line)) return false;
      if (end != Tok::KwEnd) return fail(n.line, "expected end; found {{else}}");
    }
    vars_.resize(vars);
    return true;
  }

  bool templateCall(Node& n, bool block) {
    const char* ctx = block ? "block" : "template";
    const Token& nameTok = nextNonSpace();
    std::string name;
    if (nameTok.type != Tok::String || !unquote(nameTok.val, name))
      return fail(nameTok.line, fmt::format("unexpected token in {} clause", ctx));
    n.kind = Node::Template;
    n.text = name;
    // The data is optional for {{template}}, which then passes nil, and required for {{block}}.
    if (peekNonSpace(0).type != Tok::Right) {
      n.hasPipe = true;
      if (!pipeline(n.pipe, ctx, Tok::Right, false)) return false;
    } else {
      nextNonSpace();
      if (block) return fail(n.line, "missing value for block");
    }
    // A block is a definition and a call in one: the body is stored under the name and this node
    // stays behind as the call. The data pipeline was read first, while the outer variables were
    // still in scope.
    if (block) {
      std::vector<std::string> saved = std::move(vars_);
      vars_ = {"$"};
      NodeList body;
      Tok end = Tok::End;
      if (!itemList(body, end, n.line)) return false;
      if (end != Tok::KwEnd) return fail(n.line, "unexpected {{else}} in block");
      vars_ = std::move(saved);
      addDefinition(name, std::move(body));
    }
    return true;
  }

  bool isVariable(const std::string& v) const {
    for (const auto& x : vars_)
      if (x == v) return true;
    return false;
  }

  // A pipeline up to `end` (consumed): declarations, then commands.
  bool pipeline(Pipe& p, std::string_view context, Tok end, bool multiDecl) {
    p.line = peek().line;
    // Declarations: $x := or $x = (range: $i, $e :=).
    if (peekNonSpace(0).type == Tok::Variable) {
      // Whether this is a declaration shows only after the name, so the position is kept and
      // restored for a plain use such as {{$x}}.
      size_t save = pos_;
      std::vector<std::string> names{nextNonSpace().val};
      Tok after = peekNonSpace(0).type;
      if (after == Tok::Comma && multiDecl) {
        nextNonSpace();
        if (peekNonSpace(0).type != Tok::Variable) return fail(p.line, "range can only initialize variables");
        names.push_back(nextNonSpace().val);
        after = peekNonSpace(0).type;
        if (after != Tok::Declare && after != Tok::Assign) return fail(p.line, "range can only initialize variables");
      }
      if (after == Tok::Declare || after == Tok::Assign) {
        nextNonSpace();
        p.assign = after == Tok::Assign;
        for (const auto& v : names) {
          // = needs a name that exists, := makes one. The name is added before the commands are
          // read, so {{$x := $x}} passes the parser and fails at run time when there is no outer
          // $x.
          if (p.assign && !isVariable(v)) return fail(p.line, fmt::format("undefined variable {}", quote(v)));
          if (!p.assign) vars_.push_back(v);
        }
        p.decl = std::move(names);
      } else {
        pos_ = save;
      }
    }
    bool afterPipe = false;
    while (true) {
      const Token& t = peekNonSpace(0);
      if (t.type == end) {
        nextNonSpace();
        if (afterPipe) return fail(t.line, "missing command");
        if (p.cmds.empty()) return fail(t.line, fmt::format("missing value for {}", context));
        // Later stages receive the piped value as an argument, which a literal or the dot cannot
        // take. Fields and variables pass here and fail when run.
        for (size_t i = 1; i < p.cmds.size(); ++i) {
          Operand::Kind k = p.cmds[i].args[0].kind;
          if (k == Operand::Bool || k == Operand::Dot || k == Operand::Nil || k == Operand::Number ||
              k == Operand::String)
            return fail(t.line, fmt::format("non executable command in pipeline stage {}", i + 1));
        }
        return true;
      }
      Command c;
      if (!command(c, end, afterPipe)) return false;
      p.cmds.push_back(std::move(c));
    }
  }

  bool command(Command& c, Tok end, bool& endsWithPipe) {
    c.line = peek().line;
    while (true) {
      while (peek().type == Tok::Space) next();
      Operand o;
      if (!operand(o)) return false;
      c.args.push_back(std::move(o));
      // An operand must be followed by a blank, a pipe or the end, so two strings with nothing
      // between them are an error and not two arguments.
      const Token& t = peek();
      if (t.type == Tok::Space) {
        const Token& n = peekNonSpace(0);
        if (n.type == end || n.type == Tok::Pipe) break;
        continue;
      }
      if (t.type == end) break;
      if (t.type == Tok::Pipe) break;
      return fail(t.line, fmt::format("unexpected {} in operand", quote(t.val)));
    }
    endsWithPipe = peekNonSpace(0).type == Tok::Pipe;
    if (endsWithPipe) nextNonSpace();
    return true;
  }

  bool operand(Operand& o) {
    const Token& t = next();
    o.text = t.val;
    switch (t.type) {
      case Tok::Ident:
        if (!builtins().count(t.val)) return fail(t.line, fmt::format("function {} not defined", quote(t.val)));
        o.kind = Operand::Func;
        o.name = t.val;
        break;
      case Tok::Dot: o.kind = Operand::Dot; break;
      case Tok::Nil: o.kind = Operand::Nil; break;
      case Tok::Bool:
        o.kind = Operand::Bool;
        o.literal = Value::Boolean(t.val == "true");
        break;
      case Tok::Variable:
        if (!isVariable(t.val)) return fail(t.line, fmt::format("undefined variable {}", quote(t.val)));
        o.kind = Operand::Variable;
        o.name = t.val;
        break;
      case Tok::Field:
        o.kind = Operand::Field;
        o.chain.push_back(t.val.substr(1));
        break;
      case Tok::String: {
        std::string s;
        if (!unquote(t.val, s)) return fail(t.line, "invalid syntax");
        o.kind = Operand::String;
        o.literal = Value::Str(std::move(s));
        break;
      }
      case Tok::Char: {
        std::string s;
        size_t len = 0;
        // Exactly one code point is allowed: len, as DecodeRune sets it, must cover the whole
        // text. 'a' becomes the integer 97.
        if (!unquote(t.val, s) || s.empty() || (DecodeRune(s, 0, len), len != s.size()))
          return fail(t.line, fmt::format("malformed character constant: {}", t.val));
        o.kind = Operand::Number;
        o.literal = Value::Integer(static_cast<int64_t>(DecodeRune(s, 0, len)));
        break;
      }
      case Tok::Number: {
        std::optional<Value> v = parseNumber(t.val);
        if (!v) return fail(t.line, fmt::format("bad number syntax: {}", quote(t.val)));
        o.kind = Operand::Number;
        o.literal = *v;
        break;
      }
      case Tok::LParen: {
        if (!deeper(t.line)) return false;
        o.kind = Operand::SubPipe;
        o.pipe = std::make_shared<Pipe>();
        if (!pipeline(*o.pipe, "parenthesized pipeline", Tok::RParen, false)) return false;
        --depth_;
        break;
      }
      default: return fail(t.line, fmt::format("unexpected {} in operand", quote(t.val)));
    }
    // A field joined to the term without a blank belongs to its chain: .A.B, $x.A and (...).A.
    // After a literal or a function name it is an error.
    while (peek().type == Tok::Field) {
      if (o.kind != Operand::Field && o.kind != Operand::Variable && o.kind != Operand::SubPipe)
        return fail(t.line, fmt::format("unexpected . after term {}", quote(o.text)));
      o.chain.push_back(next().val.substr(1));
    }
    return true;
  }

  std::string name_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  std::string err_;
  std::vector<std::string> vars_;
  std::map<std::string, NodeList>* defs_ = nullptr;
  int depth_ = 0;
  int rangeDepth_ = 0;
};

// ---- Execution ----

class Exec {
 public:
  Exec(const std::map<std::string, std::shared_ptr<NodeList>, std::less<>>& set, std::string name)
      : set_(set), name_(std::move(name)) {}

  bool Run(const NodeList& root, const Value& dot) {
    // $ starts out as the same value as the dot and keeps it when {{with}} changes the dot.
    vars_ = {{"$", dot}};
    return list(root, dot);
  }
  std::string out;
  std::string err;

 private:
  bool fail(int line, std::string msg) {
    if (err.empty()) err = fmt::format("template: {}:{}: executing {}: {}", name_, line, quote(name_), msg);
    return false;
  }
  bool step(int line) {
    // Counts nodes and commands over the whole run, called templates included, which bounds
    // templates that call each other many times over.
    if (++steps_ > kTemplateMaxSteps) return fail(line, "template execution exceeds its step limit");
    return true;
  }

  bool list(const NodeList& l, const Value& dot) {
    for (const auto& n : l)
      if (!node(*n, dot)) return false;
    return true;
  }

  bool write(int line, std::string_view s) {
    if (out.size() + s.size() > kTemplateMaxOutput) return fail(line, "template output too large");
    out += s;
    return true;
  }

  bool node(const Node& n, const Value& dot) {
    if (!step(n.line)) return false;
    switch (n.kind) {
      case Node::Text: return write(n.line, n.text);
      case Node::Action: {
        // The escapers of the language may only end an action's pipeline;
        // one that does takes the place of the inserted escaping.
        bool escaped = false;
        // Looks at top-level commands only. html replaces the escaping at the end; the result of
        // urlquery is still escaped, so {{urlquery "a b"}} prints a&#43;b.
        for (size_t i = 0; i < n.pipe.cmds.size(); ++i) {
          const Operand& first = n.pipe.cmds[i].args[0];
          if (first.kind != Operand::Func || (first.name != "html" && first.name != "urlquery")) continue;
          if (i + 1 < n.pipe.cmds.size())
            return fail(n.line, fmt::format("predefined escaper {} disallowed in template", quote(first.name)));
          escaped = first.name == "html";
        }
        Value v;
        if (!pipe(n.pipe, dot, v)) return false;
        if (!n.pipe.decl.empty()) return true;
        // Escaping drops a nil value rather than printing it.
        if (v.kind == Value::Nil || v.kind == Value::Missing) return true;
        return write(n.line, escaped ? printValue(v) : htmlEscape(printValue(v)));
      }
      case Node::If:
      case Node::With: {
        // Taken before the pipeline runs, so a variable declared in the condition goes as well.
        const size_t mark = vars_.size();
        Value v;
        if (!pipe(n.pipe, dot, v)) return false;
        bool ok = truth(v) ? list(n.list, n.kind == Node::With ? v : dot) : list(n.elseList, dot);
        vars_.resize(mark);
        return ok;
      }
      case Node::Range: {
        Value v;
        if (!pipe(n.pipe, dot, v)) return false;
        // No kind of Value can be iterated, so a range either takes its {{else}} for a nil or
        // missing value or fails, and its body never runs.
        if (v.kind == Value::Missing || v.kind == Value::Nil) return list(n.elseList, dot);
        return fail(n.line, fmt::format("range can't iterate over {}", printValue(v)));
      }
      case Node::Template: {
        auto it = set_.find(n.text);
        if (it == set_.end()) return fail(n.line, fmt::format("no such template {}", quote(n.text)));
        if (depth_ >= kTemplateMaxCallDepth)
          return fail(n.line, fmt::format("exceeded maximum template depth ({})", kTemplateMaxCallDepth));
        Value next = Value();
        next.kind = Value::Nil;
        // Evaluated while the caller's variables are still in place; the next lines hide them.
        if (n.hasPipe && !pipe(n.pipe, dot, next)) return false;
        // The called template sees $ alone, bound to its own data. The caller's variables come
        // back even when the call fails.
        std::vector<std::pair<std::string, Value>> saved = std::move(vars_);
        vars_ = {{"$", next}};
        ++depth_;
        bool ok = list(*it->second, next);
        --depth_;
        vars_ = std::move(saved);
        return ok;
      }
      case Node::Break:
      case Node::Continue: return fail(n.line, "break or continue outside a running range");
    }
    return true;
  }

  Value* variable(const std::string& name) {
    // From the back, so the innermost of several variables with one name is found. The pointer is
    // good until vars_ next changes.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }

  bool pipe(const Pipe& p, const Value& dot, Value& result) {
    result = Value();
    bool have = false;
    for (const Command& c : p.cmds) {
      if (!step(c.line)) return false;
      // Collected in v and not in result, which is at that moment the input of the command.
      Value v;
      if (!command(c, dot, have ? &result : nullptr, v)) return false;
      result = std::move(v);
      have = true;
    }
    for (const auto& name : p.decl) {
      if (p.assign) {
        // Writes to the variable where it was declared, so the new value outlives an inner {{if}}
        // or {{with}}.
        if (Value* slot = variable(name)) *slot = result;
      } else {
        vars_.emplace_back(name, result);
      }
    }
    return true;
  }

  bool fieldChain(int line, Value v, const std::vector<std::string>& chain, bool hasArgs, Value& out) {
    // An empty chain hands v through. Record fields are strings, so a second name always fails:
    // .A.B reports that field B cannot be evaluated in type string.
    for (size_t i = 0; i < chain.size(); ++i) {
      const std::string& f = chain[i];
      if (v.kind != Value::Record) {
        if (v.kind == Value::Missing || v.kind == Value::Nil)
          return fail(line, fmt::format("nil data; no entry for key {}", quote(f)));
        return fail(line, fmt::format("can't evaluate field {} in type {}", f, typeName(v)));
      }
      const TemplateRecord* rec = v.rec;
      bool found = false;
      for (const auto& [name, text] : rec->fields)
        if (name == f) {
          v = Value::Str(text);
          found = true;
          break;
        }
      if (!found) return fail(line, fmt::format("can't evaluate field {} in type {}", f, rec->typeName));
      // Tested after the lookup, so an unknown field is reported as unknown even when it has
      // arguments.
      if (hasArgs && i + 1 == chain.size())
        return fail(line, fmt::format("{} has arguments but cannot be invoked as function", f));
    }
    out = std::move(v);
    return true;
  }

  bool arg(int line, const Operand& o, const Value& dot, Value& v) {
    switch (o.kind) {
      case Operand::Dot: v = dot; return true;
      case Operand::Nil: v = Value(), v.kind = Value::Nil; return true;
      case Operand::Bool:
      case Operand::Number:
      case Operand::String: v = o.literal; return true;
      case Operand::Field: return fieldChain(line, dot, o.chain, false, v);
      case Operand::Variable: {
        Value* slot = variable(o.name);
        // Parsing does not rule this out: a name declared in the {{if}} branch is still in the
        // parser's scope in the {{else}}, but was not set in this run.
        if (!slot) return fail(line, fmt::format("undefined variable: {}", o.name));
        return fieldChain(line, *slot, o.chain, false, v);
      }
      case Operand::SubPipe: {
        Value inner;
        if (!pipe(*o.pipe, dot, inner)) return false;
        return fieldChain(line, inner, o.chain, false, v);
      }
      // A bare function name among the arguments is called with no arguments; to give it some it
      // needs parentheses: {{len (print 1 2)}} prints 3.
      case Operand::Func: {
        Command c;
        c.line = line;
        c.args.push_back(o);
        return command(c, dot, nullptr, v);
      }
    }
    return false;
  }

  bool command(const Command& c, const Value& dot, const Value* final, Value& v) {
    const Operand& first = c.args[0];
    const bool hasArgs = c.args.size() > 1 || final != nullptr;
    switch (first.kind) {
      case Operand::Func: return call(c, dot, final, v);
      case Operand::Field:
        // This call cannot succeed when there are arguments; it is made for its message, such as
        // an unknown field or a field that is no function.
        if (hasArgs) {
          Value ignored;
          if (!fieldChain(c.line, dot, first.chain, true, ignored)) return false;
        }
        return fieldChain(c.line, dot, first.chain, false, v);
      case Operand::Variable:
      case Operand::SubPipe:
        if (hasArgs && first.chain.empty()) return fail(c.line, fmt::format("can't give argument to non-function {}", first.text));
        if (hasArgs) return fail(c.line, fmt::format("{} has arguments but cannot be invoked as function", first.chain.back()));
        return arg(c.line, first, dot, v);
      case Operand::Nil: return fail(c.line, "nil is not a command");
      default:
        if (hasArgs) return fail(c.line, fmt::format("can't give argument to non-function {}", first.text));
        return arg(c.line, first, dot, v);
    }
  }

  bool args(const Command& c, const Value& dot, const Value* final, std::vector<Value>& out) {
    for (size_t i = 1; i < c.args.size(); ++i) {
      Value a;
      if (!arg(c.line, c.args[i], dot, a)) return false;
      out.push_back(std::move(a));
    }
    // The piped value goes last: {{"a" | printf "%s-%s" "b"}} prints b-a.
    if (final) out.push_back(*final);
    return true;
  }

  static bool isInt(const Value& v) { return v.kind == Value::Int || v.kind == Value::Byte; }

  // Compares basic values: -1, 0, 1; nullopt with `why` when they cannot be.
  static std::optional<int> compare(const Value& a, const Value& b, bool ordered, std::string& why) {
    auto sign = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    auto basic = [&](const Value& v) {
      return v.kind == Value::Bool || isInt(v) || v.kind == Value::Float || v.kind == Value::String;
    };
    if (!basic(a) || !basic(b)) {
      why = ordered ? "invalid type for comparison" : "incompatible types for comparison";
      return std::nullopt;
    }
    // Int and Byte mix, so {{eq (index "abc" 0) 97}} is true. Other kinds must match exactly: 1
    // and 1.0 do not compare.
    if (isInt(a) && isInt(b)) return sign(a.i, b.i);
    if (a.kind != b.kind) {
      why = "incompatible types for comparison";
      return std::nullopt;
    }
    if (a.kind == Value::Bool) {
      if (ordered) {
        why = "invalid type for comparison";
        return std::nullopt;
      }
      return a.b == b.b ? 0 : 1;
    }
    if (a.kind == Value::Float) return sign(a.f, b.f);
    return sign(a.s, b.s);
  }

  bool call(const Command& c, const Value& dot, const Value* final, Value& v) {
    const std::string& fn = c.args[0].name;
    const size_t given = c.args.size() - 1 + (final ? 1 : 0);
    auto wrongArgs = [&](std::string_view want) {
      return fail(c.line, fmt::format("wrong number of args for {}: want {} got {}", fn, want, given));
    };
    // Handled before args(), which would evaluate everything: later arguments are not evaluated
    // once the answer is known.
    if (fn == "and" || fn == "or") {
      if (given < 1) return wrongArgs("at least 1");
      for (size_t i = 1; i <= given; ++i) {
        if (i < c.args.size()) {
          if (!arg(c.line, c.args[i], dot, v)) return false;
        } else {
          v = *final;
        }
        // and stops at its first false value, or at its first true one, and the result is that
        // value itself, not a bool: {{or "" "b"}} prints b.
        if (truth(v) != (fn == "and")) return true;
      }
      return true;
    }
    std::vector<Value> a;
    // Runs before the counts are checked below, so an error inside an argument is reported first.
    if (!args(c, dot, final, a)) return false;
    auto callErr = [&](std::string msg) { return fail(c.line, fmt::format("error calling {}: {}", fn, msg)); };
    if (fn == "not") {
      if (given != 1) return wrongArgs("1");
      v = Value::Boolean(!truth(a[0]));
    } else if (fn == "len") {
      if (given != 1) return wrongArgs("1");
      if (a[0].kind != Value::String) return callErr(fmt::format("len of type {}", typeName(a[0])));
      v = Value::Integer(static_cast<int64_t>(a[0].s.size()));
    } else if (fn == "index") {
      if (given < 1) return wrongArgs("at least 1");
      v = a[0];
      // Indexing a string gives a Byte: index "abc" 1 is 98. A second index fails, since a Byte
      // cannot be indexed; with no index the value comes back as it is.
      for (size_t i = 1; i < a.size(); ++i) {
        if (v.kind != Value::String) return callErr(fmt::format("can't index item of type {}", typeName(v)));
        if (!isInt(a[i])) return callErr(fmt::format("cannot index slice/array with type {}", typeName(a[i])));
        if (a[i].i < 0 || a[i].i >= static_cast<int64_t>(v.s.size()))
          return callErr(fmt::format("index out of range: {}", a[i].i));
        v = Value::Integer(static_cast<unsigned char>(v.s[static_cast<size_t>(a[i].i)]), Value::Byte);
      }
    } else if (fn == "slice") {
      if (given < 1) return wrongArgs("at least 1");
      if (a[0].kind != Value::String) return callErr(fmt::format("can't slice item of type {}", typeName(a[0])));
      if (a.size() > 3) return callErr("cannot 3-index slice a string");
      // Missing bounds mean the whole string, and a bound equal to the size is allowed, unlike in
      // index: slice "abcdef" 1 3 is "bc" and slice "abc" 3 is empty.
      int64_t idx[2] = {0, static_cast<int64_t>(a[0].s.size())};
      for (size_t i = 1; i < a.size(); ++i) {
        if (!isInt(a[i])) return callErr(fmt::format("cannot index slice/array with type {}", typeName(a[i])));
        if (a[i].i < 0 || a[i].i > static_cast<int64_t>(a[0].s.size()))
          return callErr(fmt::format("index out of range: {}", a[i].i));
        idx[i - 1] = a[i].i;
      }
      if (idx[0] > idx[1]) return callErr(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
      v = Value::Str(a[0].s.substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
    } else if (fn == "print") {
      v = Value::Str(sprint(a));
    } else if (fn == "println") {
      std::string s;
      for (size_t i = 0; i < a.size(); ++i) s += (i ? " " : "") + printValue(a[i]);
      v = Value::Str(s + "\n");
    } else if (fn == "printf") {
      if (given < 1) return wrongArgs("at least 1");
      if (a[0].kind != Value::String)
        return fail(c.line, fmt::format("wrong type for value; expected string; got {}", typeName(a[0])));
      v = Value::Str(formatf(a[0].s, a));
    } else if (fn == "html") {
      v = Value::Str(htmlEscape(sprint(a)));
    } else if (fn == "js") {
      v = Value::Str(jsEscape(sprint(a)));
    } else if (fn == "urlquery") {
      v = Value::Str(queryEscape(sprint(a)));
    } else if (fn == "call") {
      if (given < 1) return wrongArgs("at least 1");
      // No Value holds a function, so call always ends in an error.
      return callErr(fmt::format("non-function of type {}", typeName(a[0])));
    } else {
      // eq ne lt le gt ge
      if (fn == "eq") {
        if (given < 2) return callErr("missing argument for comparison");
        bool any = false;
        // True when any later argument equals the first. The loop does not stop at a match, so eq
        // 1 1 "a" is still an error.
        for (size_t i = 1; i < a.size(); ++i) {
          std::string why;
          auto r = compare(a[0], a[i], false, why);
          if (!r) return callErr(why);
          any = any || *r == 0;
        }
        v = Value::Boolean(any);
        return true;
      }
      if (given != 2) return wrongArgs("2");
      std::string why;
      auto r = compare(a[0], a[1], fn != "ne", why);
      if (!r) return callErr(why);
      bool res = fn == "ne" ? *r != 0 : fn == "lt" ? *r < 0 : fn == "le" ? *r <= 0 : fn == "gt" ? *r > 0 : *r >= 0;
      v = Value::Boolean(res);
    }
    return true;
  }

  // fmt.Sprintf over our values: flags, width, precision and the common
  // verbs; anything else gives the "%!" marks of a bad format.
  static std::string formatf(const std::string& f, const std::vector<Value>& a) {
    std::string out;
    size_t argi = 1;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%') {
        out += f[i];
        continue;
      }
      PrintFlags fl;
      size_t j = i + 1;
      for (; j < f.size(); ++j) {
        const char ch = f[j];
        if (ch == '+') fl.plus = true;
        else if (ch == '-') fl.minus = true;
        else if (ch == ' ') fl.space = true;
        else if (ch == '0') fl.zero = true;
        else if (ch == '#') fl.sharp = true;
        else break;
      }
      // Width and precision stop at four digits, which bounds the padding at 9999 and keeps the
      // conversions below in range.
      std::string width, prec;
      bool hasPrec = false;
      while (j < f.size() && isDigit(f[j]) && width.size() < 4) width += f[j++];
      if (j < f.size() && f[j] == '.') {
        hasPrec = true;
        ++j;
        while (j < f.size() && isDigit(f[j]) && prec.size() < 4) prec += f[j++];
      }
      if (j >= f.size()) {
        out += "%!(NOVERB)";
        break;
      }
      const char verb = f[j];
      // The loop's own step then moves past the verb; the continue statements below rely on it.
      i = j;
      if (verb == '%') {
        out += '%';
        continue;
      }
      if (argi >= a.size()) {
        out += fmt::format("%!{}(MISSING)", verb);
        continue;
      }
      const Value& x = a[argi++];
      const size_t w = width.empty() ? 0 : std::stoul(width);
      // A '.' alone is a precision of 0.
      const int p = !hasPrec ? -1 : prec.empty() ? 0 : std::stoi(prec);
      std::string body;
      // Puts the mismatch into the output in place of an error: %d of "a" gives %!d(string=a).
      auto bad = [&] { return fmt::format("%!{}({}={})", verb, typeName(x), printValue(x)); };
      switch (verb) {
        case 'v':
          // Floats are padded by formatFloatVerb, which knows where the sign is, so they skip
          // padTo below.
          if (x.kind == Value::Float) {
            out += formatFloatVerb(x.f, verb, p, fl, w);
            continue;
          }
          body = printValue(x);
          break;
        case 's':
          body = x.kind == Value::String ? x.s : (x.kind == Value::Record ? printValue(x) : bad());
          if (x.kind == Value::String && p >= 0) body = body.substr(0, static_cast<size_t>(p));
          break;
        case 'q': body = x.kind == Value::String ? quote(x.s) : bad(); break;
        case 't': body = x.kind == Value::Bool ? printValue(x) : bad(); break;
        case 'd': body = isInt(x) ? std::to_string(x.i) : bad(); break;
        case 'x':
        case 'X':
          if (isInt(x)) body = fmt::format(fmt::runtime(verb == 'x' ? "{:x}" : "{:X}"), x.i);
          else if (x.kind == Value::String)
            for (unsigned char ch : x.s) body += fmt::format(fmt::runtime(verb == 'x' ? "{:02x}" : "{:02X}"), ch);
          else body = bad();
          break;
        case 'o': body = isInt(x) ? fmt::format("{:o}", x.i) : bad(); break;
        case 'b': body = isInt(x) ? fmt::format("{:b}", x.i) : bad(); break;
        case 'c':
          if (isInt(x) && x.i >= 0 && x.i <= 0x10FFFF) AppendRune(body, static_cast<char32_t>(x.i));
          else body = bad();
          break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          if (x.kind != Value::Float) {
            body = bad();
            break;
          }
          out += formatFloatVerb(x.f, verb, p, fl, w);
          continue;
        case 'T': body = typeName(x); break;
        default: body = bad();
      }
      body = padTo(std::move(body), w, fl);
      out += body;
    }
    // Unused arguments are listed: printf "a" 1 gives a%!(EXTRA int=1).
    if (argi < a.size()) {
      out += "%!(EXTRA ";
      for (size_t k = argi; k < a.size(); ++k) out += (k > argi ? ", " : "") + typeName(a[k]) + "=" + printValue(a[k]);
      out += ")";
    }
    return out;
  }

  // A reference: the set must stay unchanged while the run lasts.
  const std::map<std::string, std::shared_ptr<NodeList>, std::less<>>& set_;
  std::string name_;
  // Name and value, innermost last. If and With note the size and cut back to it.
  std::vector<std::pair<std::string, Value>> vars_;
  int depth_ = 0;
  long steps_ = 0;
};

// Every template a run may reach must exist, taken branch or not: calls
// are checked before anything runs, as the escaping of the language does.
bool checkCalls(const std::map<std::string, std::shared_ptr<NodeList>, std::less<>>& set, const std::string& root,
                std::string& err) {
  // root must be in the set, as at() throws otherwise; Execute has looked it up. seen keeps
  // templates that call each other from being walked twice, so the search ends.
  std::set<std::string> seen{root};
  std::vector<const NodeList*> todo{set.at(root).get()};
  while (!todo.empty()) {
    const NodeList* l = todo.back();
    todo.pop_back();
    // An explicit stack for the nested lists of one template, so deep nesting costs no recursion
    // here.
    std::vector<const NodeList*> lists{l};
    while (!lists.empty()) {
      const NodeList* cur = lists.back();
      lists.pop_back();
      for (const auto& n : *cur) {
        lists.push_back(&n->list);
        lists.push_back(&n->elseList);
        if (n->kind != Node::Template) continue;
        auto it = set.find(n->text);
        if (it == set.end()) {
          err = fmt::format("template: {}:{}: no such template {}", root, n->line, quote(n->text));
          return false;
        }
        if (seen.insert(n->text).second) todo.push_back(it->second.get());
      }
    }
  }
  return true;
}

}  // namespace

struct TemplateSet::Impl {
  std::map<std::string, std::shared_ptr<NodeList>, std::less<>> templates;
};

TemplateSet::TemplateSet() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
TemplateSet::~TemplateSet() = default;

// Nothing is stored until the whole text has been read and parsed, so a failed call leaves the set
// as it was.
Error TemplateSet::Parse(std::string_view name, std::string_view text) {
  Lexer lx{text};
  if (!lx.run()) return Error::New(fmt::format("template: {}:{}", name, lx.err));
  // Markup would move the escaping out of the text context, which this
  // reader does not follow.
  for (const Token& t : lx.out)
    if (t.type == Tok::Text && t.val.find('<') != std::string::npos)
      return Error::New(fmt::format("template: {}:{}: markup in template text is not supported", name, t.line));
  NodeList root;
  std::map<std::string, NodeList> defs;
  Parser p{std::string(name), std::move(lx.out)};
  if (!p.Run(root, defs)) return Error::New(p.Message());
  auto put = [&](const std::string& n, NodeList body) {
    auto it = impl_->templates.find(n);
    // Same rule as in Parser::addDefinition, across calls: a blank body does not replace an
    // existing template, so a text made up of definitions does not wipe out one stored under its
    // name.
    if (it != impl_->templates.end() && Parser::isEmpty(body)) return;
    impl_->templates[n] = std::make_shared<NodeList>(std::move(body));
  };
  // The definitions go in first, so non-blank text outside them wins over a definition with the
  // same name.
  for (auto& [n, body] : defs) put(n, std::move(body));
  put(std::string(name), std::move(root));
  return {};
}

// Changes nothing in the set; variables, counters and output live in Exec. On an error the partial
// output is dropped and the message returned.
Res<std::string> TemplateSet::Execute(std::string_view name, const TemplateRecord& data) const {
  auto it = impl_->templates.find(name);
  if (it == impl_->templates.end())
    return Error::New(fmt::format("template: no template {} associated with template set", quote(name)));
  std::string err;
  if (!checkCalls(impl_->templates, std::string(name), err)) return Error::New(err);
  Value dot;
  dot.kind = Value::Record;
  dot.rec = &data;
  Exec e(impl_->templates, std::string(name));
  if (!e.Run(*it->second, dot)) return Error::New(e.err);
  return std::move(e.out);
}

}  // namespace tulmar::helpers
