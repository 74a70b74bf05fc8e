#!/usr/bin/env python3
"""Translates one MQL program into one C++ file that the test harness compiles against its MQL
runtime (mql_runtime.h).

usage: mql_to_cpp.py --include-dir DIR [--include-dir DIR ...] --output OUT PROGRAM

The program's #include files are inlined, each once. Only what MQL has and C++ lacks is rewritten,
and never inside comments or literals:
  - #property lines are dropped (their lines stay, empty);
  - `input`, `sinput` and `extern` in front of a global declaration are dropped (inputs become plain
    globals the test sets), `input group "..."` whole;
  - #import "x.dll" ... #import: each declaration becomes an inline wrapper with the same signature
    that calls the export through mql::import::Call (looked up by name at the call);
  - arrays: `T a[]` and `T a[N]` declarations become mql::Array<T> (static ones fixed in size),
    `T &a[]` and `const T &a[]` parameters references to it;
  - string literals become mql::string (u"..."_mql), character literals outside ASCII UTF-16 ones
    (u'é'), D'...' datetime and C'...' colour literals numbers; NULL becomes the runtime's null
    value (mql::kNull);
  - a function called above its definition (MQL allows it) is declared before its first call,
    with its default arguments, which leave the definition;
  - the predefined variables (_Symbol, _Digits, ...) are macros for the program's text only.
Everything else is kept as written. #line directives point compiler errors at the MQL files. MQL
the translator does not know (a multi-dimensional array, #resource, an #import of another kind, ...)
stops it with "<file>:<line>:<column>: error: ..." and no output, never silently different code.
"""

import argparse
import calendar
import dataclasses
import os
import pathlib
import re
import sys
import tempfile


class TranslationError(Exception):
    def __init__(self, path, line, column, message):
        super().__init__(f"{path}:{line}:{column}: error: {message}")


# --- Tokens ---------------------------------------------------------------------------------------

@dataclasses.dataclass
class Token:
    kind: str       # space, newline, comment, string, char, number, ident, punct, hash
    text: str
    line: int
    column: int
    directive: bool = False  # part of a preprocessor line


_PUNCTUATORS = sorted(
    ["::", "->", "++", "--", "<<=", ">>=", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "+=",
     "-=", "*=", "/=", "%=", "&=", "|=", "^=", "..."], key=len, reverse=True)

_TOKEN_RE = re.compile(
    r"(?P<newline>\n)"
    r"|(?P<continuation>\\\n)"
    r"|(?P<space>[ \t\r\f\v]+)"
    r"|(?P<comment>//[^\n]*|/\*.*?\*/)"
    r"|(?P<string>\"(?:\\.|[^\"\\\n])*\")"
    r"|(?P<char>'(?:\\.|[^'\\\n])*')"
    r"|(?P<number>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.])*)"
    r"|(?P<ident>[A-Za-z_][A-Za-z_0-9]*)"
    r"|(?P<punct>" + "|".join(re.escape(p) for p in _PUNCTUATORS) + r"|[^\s])",
    re.DOTALL)


def tokenize(text, path):
    tokens = []
    line, column, pos = 1, 1, 0
    at_line_start = True
    in_directive = False
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        kind = m.lastgroup
        value = m.group()
        if kind == "punct" and value in "\"'":
            raise TranslationError(path, line, column, "unterminated literal")
        if kind == "punct" and value == "/" and text.startswith("/*", pos):
            raise TranslationError(path, line, column, "unterminated comment")
        if kind == "punct" and value == "#" and at_line_start:
            kind = "hash"
            in_directive = True
        if kind == "continuation":
            if not in_directive:
                raise TranslationError(path, line, column,
                                       "a line continuation outside a directive")
            kind = "space"
        tokens.append(Token(kind, value, line, column, in_directive))
        if kind == "newline":
            in_directive = False
            at_line_start = True
        elif kind not in ("space", "comment"):
            at_line_start = False
        newlines = value.count("\n")
        if newlines:
            line += newlines
            column = len(value) - value.rfind("\n")
        else:
            column += len(value)
        pos = m.end()
    return tokens


def significant(tokens):
    return [i for i, t in enumerate(tokens) if t.kind not in ("space", "newline", "comment")]


# --- Rewrites of single tokens --------------------------------------------------------------------

def cpp_string(token):
    # MQL strings are UTF-16, as are C++ u"" literals; the escapes mean the same in both.
    return "u" + token.text + "_mql"


def cpp_char(token):
    # 'A' means the same in both; a character outside ASCII is one UTF-16 unit in MQL, several
    # bytes (a multi-character constant) in a plain C++ literal.
    return token.text if token.text.isascii() else "u" + token.text


_DATE_RE = re.compile(
    r"^(\d{4})\.(\d{1,2})\.(\d{1,2})(?:\s+(\d{1,2}):(\d{2})(?::(\d{2}))?)?$")


def datetime_literal(body, path, token):
    m = _DATE_RE.match(body.strip())
    if not m:
        raise TranslationError(path, token.line, token.column,
                               f"datetime literal D'{body}' is not yyyy.mm.dd [hh:mi[:ss]]")
    year, month, day, hour, minute, second = (int(g) if g else 0 for g in m.groups())
    seconds = calendar.timegm((year, month, day, hour, minute, second))
    return f"::mql::datetime({seconds}LL)"


def color_literal(body, path, token):
    parts = [p.strip() for p in body.split(",")]
    try:
        if len(parts) != 3:
            raise ValueError
        r, g, b = (int(p, 0) for p in parts)
        if not all(0 <= v <= 255 for v in (r, g, b)):
            raise ValueError
    except ValueError:
        raise TranslationError(path, token.line, token.column,
                               f"colour literal C'{body}' is not C'r,g,b'") from None
    return f"((::mql::color)0x{(b << 16) | (g << 8) | r:06X})"


# --- Declarations of arrays -----------------------------------------------------------------------

# Words that start statements or expressions, so an identifier after them is no declaration.
_NOT_TYPES = {"return", "case", "goto", "delete", "new", "sizeof", "throw", "typename", "operator",
              "else", "do", "if", "while", "for", "switch", "break", "continue", "default",
              "public", "private", "protected"}
_QUALIFIERS = {"const", "static"}
_IMPORT_SCALARS = {"bool", "char", "uchar", "short", "ushort", "int", "uint", "long", "ulong",
                   "float", "double", "datetime", "color"}


@dataclasses.dataclass
class Replacement:
    start: int   # index into tokens (inclusive)
    end: int     # index into tokens (inclusive)
    text: str


class Translator:
    def __init__(self, include_dirs):
        self.include_dirs = [pathlib.Path(d).resolve() for d in include_dirs]
        self.included = set()
        self.inputs = []   # the names of the input variables, in order

    # -- files --

    def read(self, path):
        data = path.read_bytes()
        if data.startswith(b"\xff\xfe") or data.startswith(b"\xfe\xff"):
            return data.decode("utf-16")
        if data.startswith(b"\xef\xbb\xbf"):
            data = data[3:]
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise TranslationError(path, 1, 1, f"not UTF-8 or UTF-16 text: {e}") from None

    def translate_file(self, path):
        path = path.resolve()
        self.included.add(path)
        text = self.read(path).replace("\r\n", "\n")
        tokens = tokenize(text, path)
        return FileTranslation(self, path, tokens).run()

    def resolve_include(self, name, angle, current, token):
        candidates = []
        if not angle:
            candidates.append(current.parent / name)
        candidates += [d / name for d in self.include_dirs]
        for candidate in candidates:
            if candidate.is_file():
                return candidate.resolve()
        raise TranslationError(current, token.line, token.column,
                               f"cannot find include file {name!r} (looked in "
                               + ", ".join(str(c.parent) for c in candidates) + ")")


def line_directive(line, path):
    quoted = str(path).replace("\\", "\\\\").replace('"', '\\"')
    return f'#line {line} "{quoted}"'


class FileTranslation:
    def __init__(self, translator, path, tokens):
        self.translator = translator
        self.path = path
        self.tokens = tokens
        self.sig = significant(tokens)
        self.replacements = []
        self.define_bodies = set()   # token indices after the name of a #define
        self.insertions = {}         # token index -> declarations to put before its line
        self.include_ends = []       # token index of the last token of each #include line

    def error(self, token, message):
        return TranslationError(self.path, token.line, token.column, message)

    # -- the whole file --

    def run(self):
        self.scan_directives()
        self.scan_code()
        self.scan_functions()
        return self.emit()

    def directive_lines(self):
        """(start, end) token index ranges of the preprocessor lines, newline excluded."""
        i, n = 0, len(self.tokens)
        while i < n:
            if self.tokens[i].kind == "hash":
                j = i
                while j + 1 < n and self.tokens[j + 1].kind != "newline":
                    j += 1
                yield i, j
                i = j + 1
            else:
                i += 1

    def scan_directives(self):
        import_start = None
        for start, end in self.directive_lines():
            words = [t for t in self.tokens[start + 1:end + 1]
                     if t.kind not in ("space", "comment")]
            hash_token = self.tokens[start]
            if not words:
                continue
            name = words[0].text
            if name == "property":
                self.replace(start, end, "")
            elif name == "include":
                self.include(start, end, words)
            elif name == "import":
                if len(words) == 1:
                    if import_start is None:
                        raise self.error(hash_token,
                                         "#import without an opening #import \"module\"")
                    self.import_block(import_start, start)
                    import_start = None
                else:
                    if import_start is not None:
                        raise self.error(hash_token, "#import inside an #import block")
                    module = words[1]
                    if module.kind != "string" or len(words) != 2:
                        raise self.error(hash_token, "#import takes one module name in quotes")
                    if not module.text[1:-1].lower().endswith(".dll"):
                        raise self.error(hash_token, f"#import {module.text}: only DLL imports "
                                         "are supported by the harness")
                    import_start = (start, end, module.text[1:-1])
            elif name in ("define", "undef", "ifdef", "ifndef", "else", "endif"):
                # The C++ preprocessor does the same; literals in a #define are rewritten on output.
                if name == "define" and len(words) >= 2:
                    self.define_bodies.update(range(self.tokens.index(words[1]) + 1, end + 1))
            else:
                raise self.error(hash_token, f"#{name} is not supported by the harness")
        if import_start is not None:
            raise self.error(self.tokens[import_start[0]],
                             "#import block without its closing #import")

    def include(self, start, end, words):
        hash_token = self.tokens[start]
        if len(words) >= 2 and words[1].kind == "string" and len(words) == 2:
            name, angle = words[1].text[1:-1], False
        elif len(words) >= 3 and words[1].text == "<" and words[-1].text == ">":
            # The tokenizer split the name; take it from the source as written.
            first, last = self.tokens.index(words[1]), self.tokens.index(words[-1])
            name = "".join(t.text for t in self.tokens[first + 1:last]).strip()
            angle = True
        else:
            raise self.error(hash_token, "#include takes <file> or \"file\"")
        self.include_ends.append(end)
        target = self.translator.resolve_include(name, angle, self.path, hash_token)
        if target in self.translator.included:
            self.replace(start, end, "")
            return
        body = self.translator.translate_file(target)
        # The #line ends with the include line's own newline: the next line is the one after it.
        self.replace(start, end,
                     "\n" + body + "\n" + line_directive(hash_token.line + 1, self.path))

    # -- #import --

    def import_block(self, opening, closing):
        open_start, open_end, module = opening
        self.replace(open_start, open_end, "")
        self.replace(closing, self.line_end(closing), "")
        i = open_end + 1
        while i < closing:
            t = self.tokens[i]
            if t.kind in ("space", "newline", "comment"):
                i += 1
                continue
            if t.kind == "hash":
                raise self.error(t, "a preprocessor line inside an #import block")
            end = i
            while end < closing and self.tokens[end].text != ";":
                end += 1
            if end >= closing:
                raise self.error(t, "an #import declaration without its ';'")
            self.replace(i, end, self.import_wrapper(module, i, end))
            i = end + 1

    def line_end(self, start):
        j = start
        while j + 1 < len(self.tokens) and self.tokens[j + 1].kind != "newline":
            j += 1
        return j

    def import_wrapper(self, module, start, end):
        words = [t for t in self.tokens[start:end] if t.kind not in ("space", "newline", "comment")]
        first = words[0]
        texts = [w.text for w in words]
        if "(" not in texts or texts[-1] != ")":
            raise self.error(first, "an #import declaration must be 'type name(parameters);'")
        open_paren = texts.index("(")
        head = texts[:open_paren]
        if len(head) < 2:
            raise self.error(first, "an #import declaration needs a result type and a name")
        result, function = " ".join(head[:-1]), head[-1]
        if result not in _IMPORT_SCALARS | {"void", "string"}:
            raise self.error(first, f"an imported function cannot return {result!r}")
        params, calls = [], []
        group = []
        for w in words[open_paren + 1:-1] + [None]:
            if w is not None and w.text != ",":
                group.append(w)
                continue
            if group:
                param, call = self.import_parameter(group)
                params.append(param)
                calls.append(call)
            elif w is not None or params:
                raise self.error(first, "an empty parameter in an #import declaration")
            group = []
        if params == ["void"]:
            params, calls = [], []
        args = "".join(", " + c for c in calls)
        call = f'::mql::import::Call<{result}>("{module}", "{function}"{args})'
        body = f"{call};" if result == "void" else f"return {call};"
        return f"inline {result} {function}({', '.join(params)}) {{ {body} }}"

    def import_parameter(self, group):
        texts = [w.text for w in group]
        if texts == ["void"]:
            return "void", None
        default = ""
        if "=" in texts:
            k = texts.index("=")
            default = " = " + " ".join(self.token_text(w) for w in group[k + 1:])
            texts = texts[:k]
        const = texts[:1] == ["const"]
        if const:
            texts = texts[1:]
        array = texts[-2:] == ["[", "]"]
        if array:
            texts = texts[:-2]
        reference = "&" in texts
        if reference:
            texts.remove("&")
        if len(texts) != 2 or not re.fullmatch(r"[A-Za-z_]\w*", texts[1]):
            raise self.error(group[0], "an #import parameter must be 'type name', 'type &name' "
                             "or 'type &name[]'")
        kind, name = texts
        prefix = "const " if const else ""
        if kind == "string" and not array:
            if reference and not const:
                return f"string &{name}{default}", f"::mql::import::TextBuffer({name})"
            return f"{prefix}string {name}{default}", f"::mql::import::TextIn({name})"
        if kind not in _IMPORT_SCALARS:
            raise self.error(group[0], f"the harness cannot pass {kind!r} to a DLL")
        if array:
            if not reference:
                raise self.error(group[0], f"the array parameter {name!r} must be a reference")
            return (f"{prefix}::mql::Array<{kind}> &{name}",
                    f"::mql::import::ArrayPointer({name})")
        if reference:
            return f"{prefix}{kind} &{name}", f"::mql::import::Pointer({name})"
        return f"{prefix}{kind} {name}{default}", f"::mql::import::Value({name})"

    # -- code --

    def replace(self, start, end, text):
        for r in self.replacements:
            if not (end < r.start or start > r.end):
                raise self.error(self.tokens[start], "overlapping rewrites (translator bug)")
        self.replacements.append(Replacement(start, end, text))

    def replaced(self, index):
        return any(r.start <= index <= r.end for r in self.replacements)

    def scan_code(self):
        sig = self.sig
        toks = self.tokens
        depth = []   # stack of (opening text, sig position)
        for k, i in enumerate(sig):
            t = toks[i]
            if t.directive:
                continue
            if t.text in ("(", "{", "["):
                depth.append((t.text, k))
            elif t.text in (")", "}", "]"):
                if depth:
                    depth.pop()
            if self.replaced(i):
                continue
            if t.kind == "ident" and t.text in ("input", "sinput", "extern") and not depth:
                self.storage_word(k)
            elif t.kind == "ident" and t.text in ("D", "C") and k + 1 < len(sig) \
                    and toks[sig[k + 1]].kind == "char" and sig[k + 1] == i + 1:
                body = toks[i + 1].text[1:-1]
                text = (datetime_literal(body, self.path, t) if t.text == "D"
                        else color_literal(body, self.path, t))
                self.replace(i, i + 1, text)
            elif t.text == "[" and k > 0 and toks[sig[k - 1]].kind == "ident":
                enclosing = depth[-2][0] if len(depth) >= 2 else None
                self.array(k, enclosing)

    def storage_word(self, k):
        sig, toks = self.sig, self.tokens
        prev = toks[sig[k - 1]] if k > 0 else None
        if prev is not None and not prev.directive and prev.text not in (";", "}"):
            return
        word = toks[sig[k]]
        nxt = sig[k + 1] if k + 1 < len(sig) else None
        if word.text == "input" and nxt is not None and toks[nxt].text == "group":
            end = k
            while end < len(sig) and toks[sig[end]].text != ";":
                end += 1
            if end == len(sig):
                raise self.error(word, "'input group' without its ';'")
            self.replace(sig[k], sig[end], "")
            return
        # The variable's name, the last word before its "=" or ";": iCustom passes inputs in the
        # order they are declared.
        end = k + 1
        while end < len(sig) and toks[sig[end]].text not in ("=", ";"):
            end += 1
        if end < len(sig) and toks[sig[end - 1]].kind == "ident":
            self.translator.inputs.append(toks[sig[end - 1]].text)
        # The word and the space after it.
        self.replace(sig[k], sig[k + 1] - 1, "")

    def type_before(self, k):
        """(sig positions of the type words that end at sig position k, sig position of the token
        before them or -1), or None when there are none (a keyword such as `return` is none)."""
        sig, toks = self.sig, self.tokens
        words = []
        j = k
        while j >= 0:
            t = toks[sig[j]]
            if t.directive:
                break
            if t.kind == "ident" and t.text not in _NOT_TYPES:
                words.append(j)
                j -= 1
                continue
            if t.text == "::" and j > 0:
                return None  # a qualified name: not written by these programs
            break
        if not words:
            return None
        words.reverse()
        return words, j

    def array(self, k, enclosing):
        """An identifier followed by '[' at sig position k ('[')."""
        sig, toks = self.sig, self.tokens
        name_k = k - 1
        name = toks[sig[name_k]]
        if name.text in _NOT_TYPES:
            return
        close_k = self.matching(k)
        empty = close_k == k + 1
        before = toks[sig[name_k - 1]] if name_k > 0 else None
        if before is not None and before.directive:
            before = None
        if enclosing == "(":
            # A parameter: `T &a[]` or `const T &a[]`; anything else is an expression.
            if before is None or before.text != "&":
                found = self.type_before(name_k - 1)
                if found and found[1] >= 0 and toks[sig[found[1]]].text in ("(", ","):
                    raise self.error(name, f"the array parameter {name.text!r} must be a "
                                     "reference (T &name[])")
                return
            found = self.type_before(name_k - 2)
            if not found or found[1] < 0 or toks[sig[found[1]]].text not in ("(", ","):
                return
            if not empty:
                return  # `x & a[i]`
            self.no_second_dimension(close_k, name)
            words = [toks[sig[w]].text for w in found[0]]
            const = words[0] == "const"
            element = " ".join(words[1:] if const else words)
            text = ("const " if const else "") + f"::mql::Array<{element}> &{name.text}"
            self.replace(sig[found[0][0]], sig[close_k], text)
            return
        if enclosing not in (None, "{"):
            return
        if before is not None and before.text == ">":
            # `CArray<int> a[3]` would stay a C++ array, without MQL's range checks.
            j = name_k - 1
            while (j >= 0 and toks[sig[j]].text not in (";", "{", "}")
                   and not toks[sig[j]].directive):
                j -= 1
            if j + 2 < name_k and toks[sig[j + 1]].kind == "ident" and toks[sig[j + 2]].text == "<":
                raise self.error(name, f"the array {name.text!r} of a template type is not "
                                 "supported by the harness")
        statement = self.declaration_statement(name_k)
        if statement is None:
            return
        self.rewrite_declaration(*statement)

    def matching(self, k):
        sig, toks = self.sig, self.tokens
        pairs = {"(": ")", "[": "]", "{": "}"}
        stack = [toks[sig[k]].text]
        j = k + 1
        while j < len(sig):
            text = toks[sig[j]].text
            if text in pairs:
                stack.append(text)
            elif text in pairs.values():
                if pairs[stack[-1]] != text:
                    raise self.error(toks[sig[j]], f"unbalanced {text!r}")
                stack.pop()
                if not stack:
                    return j
            j += 1
        raise self.error(toks[sig[k]], f"unbalanced {toks[sig[k]].text!r}")

    def no_second_dimension(self, close_k, name):
        if close_k + 1 < len(self.sig) and self.tokens[self.sig[close_k + 1]].text == "[":
            raise self.error(name, f"the multi-dimensional array {name.text!r} is not supported "
                             "by the harness")

    def declaration_statement(self, name_k):
        """(first sig pos, ';' sig pos, sig pos of the first declarator's name) of the declaration
        whose declarator has the name at name_k, or None when it is an expression."""
        sig, toks = self.sig, self.tokens
        # Walk back to the start of the statement.
        j = name_k - 1
        level = 0
        while j >= 0:
            t = toks[sig[j]]
            if t.directive:
                break
            if t.text in (")", "]"):
                level += 1
            elif t.text in ("(", "["):
                if level == 0:
                    return None
                level -= 1
            elif level == 0 and t.text in (";", "{", "}", ":"):
                break
            j -= 1
        start = j + 1
        if name_k == start:
            return None
        before = toks[sig[name_k - 1]].text
        found = self.type_before(name_k - 1) if before not in ("*", "&") \
            else self.type_before(name_k - 2)
        if found and found[1] == j:
            first_name = name_k
        else:
            # `T x, a[3];`: a later declarator; the statement must itself start with `T name`.
            if before != "," and not (before == "*" and name_k - 2 > start
                                      and toks[sig[name_k - 2]].text == ","):
                return None
            first_name = None
            m = start
            while (m < name_k and toks[sig[m]].kind == "ident"
                   and toks[sig[m]].text not in _NOT_TYPES):
                m += 1
            if m - start >= 2 and toks[sig[m]].text in (",", "=", "[", ";", "("):
                first_name = m - 1
            elif m - start >= 1 and toks[sig[m]].text == "*" and m + 1 < name_k:
                first_name = m + 1
            if first_name is None:
                return None
            if toks[sig[start]].text in _NOT_TYPES:
                return None
        end = name_k
        while end < len(sig) and toks[sig[end]].text != ";":
            if toks[sig[end]].text in ("(", "[", "{"):
                end = self.matching(end)
            end += 1
        if end == len(sig):
            raise self.error(toks[sig[name_k]], "a declaration without its ';'")
        return start, end, first_name

    def rewrite_declaration(self, start, end, first_name):
        sig, toks = self.sig, self.tokens
        spec_end = first_name
        if toks[sig[first_name - 1]].text in ("*", "&"):
            spec_end = first_name - 1
        specs = [toks[sig[m]].text for m in range(start, spec_end)]
        qualifiers = [w for w in specs if w in _QUALIFIERS]
        type_words = [w for w in specs if w not in _QUALIFIERS]
        if not type_words:
            raise self.error(toks[sig[start]], "a declaration without a type")
        # Declarators, split at the commas outside brackets.
        declarators, current = [], []
        m = spec_end
        while m < end:
            text = toks[sig[m]].text
            if text in ("(", "[", "{"):
                close = self.matching(m)
                current.append((m, close))
                m = close + 1
                continue
            if text == ",":
                declarators.append(current)
                current = []
            else:
                current.append((m, m))
            m += 1
        declarators.append(current)
        quals = " ".join(qualifiers)
        quals = quals + " " if quals else ""
        out = []
        for d in declarators:
            out.append(self.declarator(d, quals, " ".join(type_words)))
        self.replace(sig[start], sig[end], " ".join(out))

    def declarator(self, parts, quals, type_text):
        sig, toks = self.sig, self.tokens
        pointer = ""
        first = toks[sig[parts[0][0]]]
        if first.text in ("*", "&"):
            pointer = first.text
            parts = parts[1:]
        if not parts or toks[sig[parts[0][0]]].kind != "ident":
            raise self.error(first, "a declarator without a name")
        name = toks[sig[parts[0][0]]]
        rest = parts[1:]
        if not rest or toks[sig[rest[0][0]]].text != "[":
            text = self.text_between(sig[parts[0][0]], sig[parts[-1][1]])
            return f"{quals}{type_text} {pointer}{text};"
        if pointer == "&":
            raise self.error(name, f"a reference to the array {name.text!r} is not supported")
        open_k, close_k = rest[0]
        self.no_second_dimension(close_k, name)
        size = ""
        if close_k > open_k + 1:
            size = self.text_between(sig[open_k] + 1, sig[close_k] - 1).strip()
        init = ""
        tail = rest[1:]
        if tail:
            if toks[sig[tail[0][0]]].text != "=" or len(tail) != 2 \
                    or toks[sig[tail[1][0]]].text != "{":
                raise self.error(name, f"the array {name.text!r} can only be initialised "
                                 "with '= { ... }'")
            init = self.text_between(sig[tail[1][0]], sig[tail[1][1]])
        element = type_text + (pointer if pointer == "*" else "")
        array = f"::mql::Array<{element}>"
        if size:
            args = f"::mql::StaticSize({size})" + (f", {init}" if init else "")
            return f"{quals}{array} {name.text}{{{args}}};"
        if init:
            return f"{quals}{array} {name.text}{{::mql::StaticSize(-1), {init}}};"
        return f"{quals}{array} {name.text};"

    # -- functions called before they are defined --

    def scan_functions(self):
        """MQL calls a function defined further down the file; C++ needs it declared first. Such a
        function gets a declaration (with the default arguments, which leave its definition) where
        the types of its signature are known: after the last #include and the program's own
        classes, structs and enums that it names."""
        sig, toks = self.sig, self.tokens
        depth = 0
        types = {}       # name -> sig position of the end of its declaration
        calls = {}       # name -> first sig position of a call
        definitions = []
        k = 0
        while k < len(sig):
            t = toks[sig[k]]
            if t.directive:
                k += 1
                continue
            if t.text in ("{", "("):
                depth += 1
            elif t.text in ("}", ")"):
                depth -= 1
            elif t.kind == "ident" and k + 1 < len(sig) and toks[sig[k + 1]].text == "(":
                before = toks[sig[k - 1]].text if k > 0 else ""
                if before not in (".", "->", "::"):
                    calls.setdefault(t.text, k)
                if depth == 0:
                    d = self.function_definition(k)
                    if d:
                        definitions.append(d)
            if depth == 0 and t.text in ("class", "struct", "enum") and k + 1 < len(sig) \
                    and toks[sig[k + 1]].kind == "ident":
                end = k + 2
                while end < len(sig) and toks[sig[end]].text not in (";", "{"):
                    end += 1
                if end < len(sig) and toks[sig[end]].text == "{":
                    end = self.matching(end)
                types.setdefault(toks[sig[k + 1]].text, end)
            k += 1
        for name_k, type_start, close_k in definitions:
            name = toks[sig[name_k]].text
            if calls.get(name, name_k) >= name_k:
                continue
            after = -1
            for end in self.include_ends:
                if end < sig[type_start]:
                    after = max(after, end)
            for m in range(type_start, close_k):
                end = types.get(toks[sig[m]].text)
                if end is not None and end < type_start:
                    after = max(after, sig[end])
            declaration = (self.render(sig[type_start], sig[name_k] - 1).strip() + " " + name +
                           self.render(sig[name_k + 1], sig[close_k]) + ";")
            self.insert_before_line(after, declaration)
            self.drop_defaults(name_k + 1, close_k)

    def function_definition(self, name_k):
        """(name, first type word, ')') sig positions if the identifier at name_k starts the
        definition of a free function: `type words name(...) [const] {`."""
        sig, toks = self.sig, self.tokens
        name = toks[sig[name_k]]
        if name.text in _NOT_TYPES or name.text in _QUALIFIERS:
            return None
        j = name_k - 1
        while j >= 0:
            t = toks[sig[j]]
            if t.directive or t.text in (";", "}", "{"):
                break
            if t.text == "::" or t.text in ("=", "(", ",", ")", "<", ">"):
                return None
            if t.kind != "ident" and t.text not in ("&", "*"):
                return None
            j -= 1
        if j == name_k - 1:
            return None  # no result type: a call
        close_k = self.matching(name_k + 1)
        after = close_k + 1
        if after < len(sig) and toks[sig[after]].text == "const":
            after += 1
        if after >= len(sig) or toks[sig[after]].text != "{":
            return None
        return name_k, j + 1, close_k

    def drop_defaults(self, open_k, close_k):
        sig, toks = self.sig, self.tokens
        m = open_k + 1
        while m < close_k:
            text = toks[sig[m]].text
            if text in ("(", "[", "{"):
                m = self.matching(m) + 1
                continue
            if text == "=":
                end = m
                while end + 1 < close_k and toks[sig[end + 1]].text != ",":
                    if toks[sig[end + 1]].text in ("(", "[", "{"):
                        end = self.matching(end + 1)
                    else:
                        end += 1
                self.replace(sig[m], sig[end], "")
                m = end + 1
                continue
            m += 1

    def insert_before_line(self, after, text):
        """Puts `text` on lines of its own before the line that follows token `after` (-1: the
        first line), then a #line so that the numbers stay right."""
        i = after + 1
        while i < len(self.tokens) and after >= 0 and self.tokens[i - 1].kind != "newline":
            i += 1
        for r in self.replacements:
            if r.start < i <= r.end:
                i = r.end + 1
                while i < len(self.tokens) and self.tokens[i - 1].kind != "newline":
                    i += 1
        self.insertions.setdefault(i, []).append(text)

    def render(self, first, last):
        """The output text of tokens[first..last] on one line."""
        by_start = {r.start: r for r in self.replacements}
        parts = []
        i = first
        while i <= last:
            r = by_start.get(i)
            if r is not None:
                parts.append(r.text)
                i = r.end + 1
                continue
            t = self.tokens[i]
            parts.append(" " if t.kind in ("newline", "comment") else self.output_text(i))
            i += 1
        return "".join(parts)

    def output_text(self, i):
        t = self.tokens[i]
        if t.kind == "ident" and t.text == "NULL" and (not t.directive or i in self.define_bodies):
            # MQL's NULL is also an empty string, a null pointer and 0.
            return "::mql::kNull"
        return self.token_text(t)

    def token_text(self, token):
        if token.kind == "string":
            return cpp_string(token)
        if token.kind == "char":
            return cpp_char(token)
        return token.text

    def text_between(self, first, last):
        """The translated text of tokens[first..last], newlines flattened."""
        parts = []
        for i in range(first, last + 1):
            t = self.tokens[i]
            if t.kind == "newline":
                parts.append(" ")
            elif t.kind == "comment":
                parts.append(" ")
            else:
                parts.append(self.token_text(t))
        return "".join(parts)

    # -- output --

    def emit(self):
        out = [line_directive(1, self.path), "\n"]
        by_start = {r.start: r for r in self.replacements}
        i = 0
        while i < len(self.tokens):
            if i in self.insertions:
                line = self.tokens[i].line if i < len(self.tokens) else 1
                out.append("\n".join(self.insertions[i]) + "\n" + line_directive(line, self.path)
                           + "\n")
            r = by_start.get(i)
            if r is not None:
                out.append(r.text)
                if "#line" not in r.text:
                    # The lines stay where they were, so the compiler's line numbers stay right.
                    lost = sum(t.text.count("\n") for t in self.tokens[r.start:r.end + 1])
                    out.append("\n" * max(0, lost - r.text.count("\n")))
                i = r.end + 1
                continue
            out.append(self.output_text(i))
            i += 1
        return "".join(out)


# MQL's predefined variables, defined for the program's text only (names like _Period are the
# C++ standard library's own).
PREDEFINED = [
    ("_Symbol", "(::mql::Symbol())"),
    ("_Digits", "(::mql::Digits())"),
    ("_Point", "(::mql::Point())"),
    ("_Period", "(::mql::Period())"),
    ("_LastError", "(::mql::GetLastError())"),
    ("_UninitReason", "(::mql::UninitializeReason())"),
    ("_StopFlag", "(::mql::IsStopped())"),
]

PROGRAM_TYPES = {"scripts": "kScript", "indicators": "kIndicator", "experts": "kExpert"}


def program_type(path, text):
    folder = path.parent.name.lower()
    if folder in PROGRAM_TYPES:
        return PROGRAM_TYPES[folder]
    if re.search(r"\bOnCalculate\s*\(", text):
        return "kIndicator"
    if re.search(r"\bOnStart\s*\(", text):
        return "kScript"
    return "kExpert"


def translate(program, include_dirs):
    program = pathlib.Path(program).resolve()
    translator = Translator(include_dirs)
    body = translator.translate_file(program)
    kind = program_type(program, body)
    prologue = (
        "// Generated by tests/mql/harness/mql_to_cpp.py from " + program.name + ". Do not edit.\n"
        "// Included inside a namespace after mql_runtime.h.\n"
        "using namespace mql;\n"
        # MQL does not warn about a parameter that a function leaves unused.
        "#pragma GCC diagnostic push\n"
        "#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n"
        + "".join(f"#pragma push_macro(\"{name}\")\n#undef {name}\n#define {name} {value}\n"
                  for name, value in PREDEFINED)
        + f"static const ::mql::ProgramRegistration mql_program_registration_(\"{program.stem}\", "
        f"::mql::ProgramType::{kind});\n")
    # The inputs from iCustom's parameters, in order; the rest keep their defaults.
    setter = ("inline void mql_set_inputs_(const std::vector<::mql::InputValue>& values) {\n"
              + "".join(f"  if (values.size() > {k}) ::mql::AssignInput({name}, values[{k}]);\n"
                        for k, name in enumerate(translator.inputs))
              + "  if (values.size() > " + str(len(translator.inputs)) + ") throw "
              "::mql::HarnessError(\"iCustom: more parameters than inputs\");\n}\n")
    epilogue = (setter + "".join(f"#pragma pop_macro(\"{name}\")\n" for name, _ in PREDEFINED)
                + "#pragma GCC diagnostic pop\n")
    return prologue + body + "\n" + epilogue


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--include-dir", action="append", default=[])
    parser.add_argument("--output", required=True)
    parser.add_argument("program")
    args = parser.parse_args(argv)
    output = pathlib.Path(args.output)
    try:
        text = translate(args.program, args.include_dir)
    except TranslationError as e:
        print(e, file=sys.stderr)
        # No stale output: the build must not go on with the last good translation.
        output.unlink(missing_ok=True)
        return 1
    output.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=output.parent, delete=False,
                                     suffix=".tmp") as f:
        f.write(text)
    os.replace(f.name, output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
