"""mql_to_cpp.py: what it rewrites, what it leaves alone, where the lines go and what it refuses.

Each case translates a small program written into a temporary folder and looks at the C++ text;
whether that text compiles and runs is for the program tests (k5_add_mql_program_test).
"""

import contextlib
import io
import pathlib
import re
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import mql_to_cpp  # noqa: E402


def code_lines(cpp):
    """The output without the prologue, #line directives and the input setter after the body,
    stripped, empty lines dropped."""
    body = cpp.split("\ninline void mql_set_inputs_(")[0].split("\n")
    return [line.strip() for line in body
            if line.strip() and not line.startswith("#") and not line.startswith("//")
            and not line.startswith("using namespace") and "ProgramRegistration" not in line]


class TranslatorCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        (self.root / "Include").mkdir()

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, text):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        return path

    def translate(self, text, name="Scripts/p.mq5"):
        return mql_to_cpp.translate(self.write(name, text), [self.root / "Include"])

    def refuse(self, text, message, line):
        with self.assertRaises(mql_to_cpp.TranslationError) as raised:
            self.translate(text)
        self.assertRegex(str(raised.exception), rf"p\.mq5:{line}:\d+: error: .*{message}")


class RewriteTest(TranslatorCase):
    def test_rewrites_table(self):
        # (MQL, the C++ it must become): one statement each, at global scope unless in a body.
        cases = [
            ("input int InpA = 5;", "int InpA = 5;"),
            ("sinput string InpB = \"x\";", "string InpB = u\"x\"_mql;"),
            ("extern double InpC = 1.5;", "double InpC = 1.5;"),
            ("input group \"Books\";", None),
            ("double a[];", "::mql::Array<double> a;"),
            ("static string b[4];", "static ::mql::Array<string> b{::mql::StaticSize(4)};"),
            ("int c[] = {1, 2};", "::mql::Array<int> c{::mql::StaticSize(-1), {1, 2}};"),
            ("int d[2] = {3, 4};", "::mql::Array<int> d{::mql::StaticSize(2), {3, 4}};"),
            ("double x = 1, y[K];",
             "double x = 1; ::mql::Array<double> y{::mql::StaticSize(K)};"),
            ("ushort c = 'A';", "ushort c = 'A';"),
            ("ushort e = '\u00e9';", "ushort e = u'\u00e9';"),
            ("datetime t = D'2024.01.17 10:00';", "datetime t = ::mql::datetime(1705485600LL);"),
            ("color k = C'255,128,0';", "color k = ((::mql::color)0x0080FF);"),
            ("string s = NULL;", "string s = ::mql::kNull;"),
            ("void f(const datetime &time[], double &v[], int n) {}",
             "void f(const ::mql::Array<datetime> &time, ::mql::Array<double> &v, int n) {}"),
        ]
        for mql, cpp in cases:
            with self.subTest(mql):
                out = code_lines(self.translate(mql + "\n"))
                self.assertEqual(out, [cpp] if cpp else [])

    def test_expressions_stay_as_they_are(self):
        body = ("void f() {\n"
                "   a[i] = b[j] & c[k];\n"
                "   return(m_price[i]);\n"
                "   Print(lines[n - 1], x * y[2]);\n"
                "   string s = lines[0];\n"
                "   double v = flags & masks[i];\n"
                "}\n")
        out = code_lines(self.translate(body))
        self.assertEqual(out[1:-1], ["a[i] = b[j] & c[k];", "return(m_price[i]);",
                                     "Print(lines[n - 1], x * y[2]);",
                                     "string s = lines[0];", "double v = flags & masks[i];"])

    def test_comments_and_literals_are_left_alone(self):
        text = ('// input int x[3]; NULL D\'2020.01.01\'\n'
                '/* double y[]; */ string s = "input a[3] NULL \\" \'q\'";\n')
        out = self.translate(text)
        self.assertIn("// input int x[3]; NULL D'2020.01.01'", out)
        self.assertIn('/* double y[]; */ string s = u"input a[3] NULL \\" \'q\'"_mql;', out)

    def test_the_inputs_in_their_order_take_icustoms_parameters(self):
        out = self.translate('input group "Books";\ninput int InpA = 5;\nsinput string InpB;\n'
                             'extern ENUM_X InpC = X_ONE;\nint notAnInput = 1;\n')
        setter = out.split("inline void mql_set_inputs_(")[1]
        self.assertEqual(re.findall(r"AssignInput\((\w+), values\[(\d)\]\)", setter),
                         [("InpA", "0"), ("InpB", "1"), ("InpC", "2")])
        self.assertIn("if (values.size() > 3) throw", setter)

    def test_input_only_at_the_start_of_a_global_declaration(self):
        out = code_lines(self.translate("void f() { int input_count = 1; }\n"))
        self.assertEqual(out, ["void f() { int input_count = 1; }"])

    def test_import_block_becomes_wrappers(self):
        text = ('#import "k5-mkview.dll"\n'
                'int  OrderBook(string instrument, int mt4Time, string &err);\n'
                '// a comment stays\n'
                'void BookData(int refnum, double &prices[], int arrSz, string &err);\n'
                '#import\n')
        out = self.translate(text)
        self.assertIn('inline int OrderBook(string instrument, int mt4Time, string &err) { return '
                      '::mql::import::Call<int>("k5-mkview.dll", "OrderBook", '
                      '::mql::import::TextIn(instrument), ::mql::import::Value(mt4Time), '
                      '::mql::import::TextBuffer(err)); }', out)
        self.assertIn('inline void BookData(int refnum, ::mql::Array<double> &prices, int arrSz, '
                      'string &err) { ::mql::import::Call<void>("k5-mkview.dll", "BookData", '
                      '::mql::import::Value(refnum), ::mql::import::ArrayPointer(prices), '
                      '::mql::import::Value(arrSz), ::mql::import::TextBuffer(err)); }', out)
        self.assertIn("// a comment stays", out)
        self.assertNotIn("#import", out)

    def test_functions_used_before_their_definition_are_declared_first(self):
        text = ("enum E { A };\n"
                "int First() { return Second(A); }\n"
                "int Second(const E e, const int step = 2) { return step; }\n"
                "int Third() { return 3; }\n"
                "int Fourth() { return Third(); }\n")
        out = code_lines(self.translate(text))
        # After the enum it names, with the default, which leaves the definition.
        self.assertEqual(out[:3], ["enum E { A };", "int Second(const E e, const int step = 2);",
                                   "int First() { return Second(A); }"])
        self.assertIn("int Second(const E e, const int step ) { return step; }", out)
        self.assertEqual(sum(line.startswith("int Third()") for line in out), 1)


class LinesTest(TranslatorCase):
    def mql_line(self, cpp, marker):
        """The MQL file and line the compiler would name for the output line holding marker."""
        current_file, current_line = None, None
        for text in cpp.split("\n"):
            m = re.match(r'#line (\d+) "(.*)"', text)
            if m:
                current_line, current_file = int(m.group(1)), m.group(2)
                continue
            if marker in text:
                return pathlib.Path(current_file).name, current_line
            if current_line is not None:
                current_line += 1
        self.fail(f"{marker!r} not in the output")

    def test_lines_map_back_to_the_mql_files(self):
        self.write("Include/lib.mqh",
                   "#property strict\n"
                   "#import \"k5-mkview.dll\"\n"
                   "int F(string s,\n"
                   "      string &e);\n"
                   "#import\n"
                   "int LIB_MARK;\n")
        text = ("#property description \"a\" \\\n"
                "          \"continued\"\n"
                "#include <lib.mqh>\n"
                "int AFTER_INCLUDE;\n"
                "double a[],\n"
                "       b[2];\n"
                "int AFTER_ARRAYS;\n"
                "enum E { EA };\n"
                "int User() { return Later(EA); }\n"
                "int Later(const E e) { return 1; }\n"
                "int LAST_MARK;\n")
        out = self.translate(text)
        self.assertEqual(self.mql_line(out, "LIB_MARK"), ("lib.mqh", 6))
        self.assertEqual(self.mql_line(out, "AFTER_INCLUDE"), ("p.mq5", 4))
        self.assertEqual(self.mql_line(out, "AFTER_ARRAYS"), ("p.mq5", 7))
        self.assertEqual(self.mql_line(out, "int Later(const E e);"), ("p.mq5", 9))
        self.assertEqual(self.mql_line(out, "return Later(EA)"), ("p.mq5", 9))
        self.assertEqual(self.mql_line(out, "LAST_MARK"), ("p.mq5", 11))

    def test_each_file_is_inlined_once(self):
        self.write("Include/once.mqh", "int ONCE_MARK;\n")
        self.write("Scripts/local.mqh", "#include <once.mqh>\nint LOCAL_MARK;\n")
        out = self.translate('#include <once.mqh>\n#include "local.mqh"\n#include <once.mqh>\n')
        self.assertEqual(out.count("ONCE_MARK"), 1)
        self.assertEqual(out.count("LOCAL_MARK"), 1)


class RefusalTest(TranslatorCase):
    def test_unsupported_mql_stops_with_file_and_line(self):
        cases = [
            ("int x;\ndouble m[2][3];\n", "multi-dimensional array 'm'", 2),
            ("CList<int> lists[2];\n", "array 'lists' of a template type", 1),
            ("void f(double v[]) {}\n", "array parameter 'v' must be a reference", 1),
            ('#resource "\\\\Images\\\\a.bmp"\n', "#resource is not supported", 1),
            ('#import "lib.ex5"\nint F();\n#import\n', "only DLL imports", 1),
            ('#import "a.dll"\nint F();\n', "without its closing #import", 1),
            ('#import "a.dll"\nint F(MqlRates &r);\n#import\n', "cannot pass 'MqlRates'", 2),
            ('#include <missing.mqh>\n', "cannot find include file 'missing.mqh'", 1),
            ("string s = \"open\n", "unterminated literal", 1),
            ("datetime t = D'17.01.2024';\n", "datetime literal", 1),
            ("int x;\n/* open\n", "unterminated comment", 2),
        ]
        for text, message, line in cases:
            with self.subTest(message):
                self.refuse(text, re.escape(message), line)

    def test_no_output_is_left_when_it_fails(self):
        program = self.write("bad.mq5", "double m[2][3];\n")
        output = self.root / "out" / "bad.cc"
        output.parent.mkdir()
        output.write_text("stale", encoding="utf-8")
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors):
            self.assertEqual(mql_to_cpp.main(["--output", str(output), str(program)]), 1)
        self.assertIn("bad.mq5:1:8: error: the multi-dimensional array 'm'", errors.getvalue())
        self.assertFalse(output.exists())


if __name__ == "__main__":
    unittest.main()
