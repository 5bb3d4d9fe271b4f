#!/usr/bin/python3
"""Mutation check of the release tool (scripts/sign and its package scripts/signing/): how many
small faults put into it the signing tests catch.

    tests/mutation/mutate.py [--diff REV] [--file PATH]... [--jobs N] [--list] [--exe EXE]

Makes every mutant of the tool's files that the operators below give, one fault each, and runs
tests/build/test_signing.py against a copy of the tool with that one file mutated, never
touching the tree. First it runs each test once against the tool under coverage to learn which
tests reach which lines; a mutant then
runs only the tests that reach its line, the fastest first, and stops at the first failure (also
of a subtest). Certificates and the signed file are made once per run and copied for each test
process. Prints the score, the counts and every survivor with its line and edit.

Operators (each mutant applies one, once), after those of mutmut, Stryker, PIT and cosmic-ray:
    compare   a comparison replaced by its opposite (== !=, < >=, > <=, in / not in, is / is not)
    boolean   and replaced by or, or by and
    not       a not dropped
    int       an integer constant moved up by one and down by one (so 0 and 1 swap; exit
              statuses among them)
    string    a string constant emptied, an empty one made "XX" (not docstrings, help= texts
              or regular expressions)
    regex     in a pattern given to re: an anchor (^ $) dropped, a quantifier (* + ? {m,n})
              dropped, a character class negated ([a] [^a]), a class escape swapped (\d \D)
    argument  one positional or keyword argument dropped from a call
    arith     + and - swapped
    operand   a binary operation replaced by its left or by its right operand
    slice     a slice bound dropped, or a bound that is not a constant moved up by one
    raise     a raise made pass
    return    a return's value dropped (returns None)
    if        the body of an if (or elif) made pass
    list      one item removed from a list written out (command lines among them)
    tuple     one item removed from a tuple or set written out (caught exceptions among them)
    except    an except clause widened to Exception
    call      a call statement removed
    name      a name read in a function replaced by another local name of that function: the
              one bound last before it (one replacement per read, not every other name)
    finally   the body of a finally made pass

--diff REV mutates only the lines that differ from REV (the working tree against it); --file
PATH only the mutants of that file of the tool.
Equivalent mutants, which no input tells apart from sign, are listed in equivalent.txt beside
this file, one a line: the key that --list prints, " | ", and the reason. They stay out of the
score. Runs on /usr/bin/python3 (coverage, pefile and asn1crypto as Debian packages them).
"""

import argparse
import ast
import collections
import concurrent.futures
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import coverage
except ImportError:
    sys.exit("mutate: python3-coverage is missing (scripts/setup installs it); run with "
             "/usr/bin/python3")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The release tool: the command, and its package beside it.
SIGN = os.path.join("scripts", "sign")
PACKAGE = os.path.join("scripts", "signing")
TESTS = os.path.join(ROOT, "tests", "build", "test_signing.py")
EQUIVALENT = os.path.join(HERE, "equivalent.txt")
PYTHON = "/usr/bin/python3"
# A quick test that signs nothing itself: the run that makes the certificates and signed file;
# and the verify table, whose crafted files that run makes too, without its rows.
FIRST = ["SignedFile.test_signature_is_sha256_with_name_address_and_fixed_time",
         "SignedFile.test_verify_fails_unless_all_holds"]

# Runs the sign beside it under coverage, for the test process that names this file as sign (and
# for the copies of the tool that tests make, this file with them).
COVER = """import coverage, os, runpy, sys
target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sign")
# A file for each row of a test apart, and one for the rest of it (SIGNING_TEST_ROW says which).
cov = coverage.Coverage(data_file="%s@%s" % (os.environ["MUTATE_COVERAGE"],
                                             os.environ.get("SIGNING_TEST_ROW", "setup")),
                        data_suffix=True,
                        include=[target, os.path.join(os.path.dirname(target), "signing", "*")])
cov.start()
try:
    sys.argv[0] = target
    runpy.run_path(target, run_name="__main__")
finally:
    cov.stop()
    cov.save()
"""

# Runs the signing tests (the file named first) for the mutation check: each row's sign run is
# told its row (SIGNING_TEST_ROW, which COVER reads), only the rows SIGNING_TEST_ROWS names run if
# it is set (hashes of their subtests' ids, or whole tests by id), the first failure ends the run
# (failfast would end it at the first row left out), and the certificates, the signed file and
# the verify table's crafted files are made once a run and copied for each test process.
RUN = """import hashlib, os, pickle, shutil, sys, unittest
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import test_signing as t
ROWS = os.environ.get("SIGNING_TEST_ROWS")
FIXTURES = os.environ["SIGNING_TEST_FIXTURES"]
observe, make, setup = t.observe, t.verify_cases, t.setUpModule


def setUpModule():
    if not os.path.isdir(FIXTURES):
        setup()
        shutil.copytree(t.scratch, FIXTURES)
        return
    t.scratch = shutil.copytree(FIXTURES, os.path.join(os.environ["TMPDIR"], "vorla-sign-%d"
                                                       % os.getpid()))
    unittest.addModuleCleanup(shutil.rmtree, t.scratch, ignore_errors=True)
    t.signed_path = os.path.join(t.scratch, "signed", "VorlaLogChecker.exe")
    t.files.update((name, os.path.join(t.scratch, name)) for name in os.listdir(t.scratch))
    t.write_tsa_config()
    t.write_token_config()


def chosen(test, label, args, env=None, **more):
    row = test._subtest and hashlib.sha1(test._subtest.id().encode()).hexdigest()[:16]
    if ROWS is not None and (not test._outcome.result.wasSuccessful()
                             or row and not {row, test.id()} & set(ROWS.split())):
        t.skipped.add(test.id())
        raise unittest.SkipTest("not a row the mutant's line is on")
    return observe(test, label, args, env=dict(env or os.environ,
                                               SIGNING_TEST_ROW=row or "setup"), **more)


def once():
    saved = FIXTURES + "-verify"
    if not os.path.isdir(saved):
        value = make()
        shutil.copytree(t.scratch, saved)
        t.write(os.path.join(saved, "value"), pickle.dumps((t.scratch, value)))
        return value
    shutil.copytree(saved, t.scratch, dirs_exist_ok=True)
    old, value = pickle.loads(t.read(os.path.join(saved, "value")))
    return [tuple(x.replace(old, t.scratch) if isinstance(x, str) else x for x in case)
            for case in value]


class FirstFailure(unittest.TextTestResult):
    def stopTest(self, test):
        super().stopTest(test)
        self.shouldStop |= ROWS is not None and not self.wasSuccessful()


t.observe, t.verify_cases, t.setUpModule = chosen, once, setUpModule
t.EXE, argv = t.winehost.parse_test_args(sys.argv[1:])
unittest.main(module=t, argv=argv, verbosity=2,
              testRunner=type("Runner", (unittest.TextTestRunner,), {"resultclass": FirstFailure}))
"""

OPPOSITE = {ast.Eq: ast.NotEq, ast.NotEq: ast.Eq, ast.Lt: ast.GtE, ast.GtE: ast.Lt,
            ast.Gt: ast.LtE, ast.LtE: ast.Gt, ast.In: ast.NotIn, ast.NotIn: ast.In,
            ast.Is: ast.IsNot, ast.IsNot: ast.Is}


# -- mutants -------------------------------------------------------------------------------------

class Mutant:
    def __init__(self, path, index, op, arg, line, lines, scope, before, after):
        self.path, self.index, self.op, self.arg = path, index, op, arg
        self.line, self.lines = line, lines  # the statement's first line; all lines it spans
        self.scope, self.before, self.after = scope, before, after
        self.key = "%s | %s | %s -> %s" % (scope, op, before, after)
        self.status = None

    def __str__(self):
        return "%s:%d: %s: %s -> %s" % (self.path, self.line, self.op, self.before, self.after)


def short(node):
    text = ast.unparse(node)
    return text.splitlines()[0] if "\n" in text else text


def apply(node, op, arg):
    """Changes node in place as the operator says."""
    if op == "compare":
        node.ops[arg] = OPPOSITE[type(node.ops[arg])]()
    elif op == "boolean":
        node.op = ast.Or() if isinstance(node.op, ast.And) else ast.And()
    elif op == "int":
        node.value += arg
    elif op in ("string", "regex", "name"):
        setattr(node, "id" if op == "name" else "value", arg)
    elif op == "argument":
        del getattr(node, arg[0])[arg[1]]
    elif op == "arith":
        node.op = ast.Sub() if isinstance(node.op, ast.Add) else ast.Add()
    elif op == "slice":
        bound = getattr(node, arg[0])
        setattr(node, arg[0], None if arg[1] == "drop"
                else ast.BinOp(bound, ast.Add(), ast.Constant(1)))
    elif op == "return":
        node.value = None
    elif op in ("if", "finally"):
        setattr(node, "body" if op == "if" else "finalbody", [ast.Pass()])
    elif op in ("list", "tuple"):
        del node.elts[arg]
    elif op == "except":
        node.type = ast.Name("Exception", ast.Load())


def replace(tree, index, op, arg=None):
    """For operators that swap a node for another: the replacement (None for the others)."""
    node = list(ast.walk(tree))[index]
    if op == "not":
        return node.operand
    if op == "operand":
        return getattr(node, arg)
    if op in ("raise", "call"):
        return ast.copy_location(ast.Pass(), node)
    return None


def mutated_source(source, mutant):
    tree = ast.parse(source)
    nodes = list(ast.walk(tree))
    node = nodes[mutant.index]
    new = replace(tree, mutant.index, mutant.op, mutant.arg)
    if new is None:
        apply(node, mutant.op, mutant.arg)
    else:
        for parent in nodes:
            for field, value in ast.iter_fields(parent):
                if value is node:
                    setattr(parent, field, new)
                elif isinstance(value, list) and any(v is node for v in value):
                    value[[i for i, v in enumerate(value) if v is node][0]] = new
    return ast.unparse(ast.fix_missing_locations(tree)) + "\n"


# The functions of re whose first argument is a pattern.
RE_FUNCTIONS = {"compile", "match", "fullmatch", "search", "sub", "subn", "split", "findall",
                "finditer"}
ESCAPES = {"d": "D", "D": "d", "w": "W", "W": "w", "s": "S", "S": "s"}


def regex_mutants(pattern):
    """Each pattern that one regex edit of pattern gives: anchors and quantifiers dropped,
    classes negated, class escapes swapped."""
    found, i, atom = [], 0, False  # atom: something a quantifier may follow ends before i
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            if pattern[i + 1] in ESCAPES:
                found.append(pattern[:i + 1] + ESCAPES[pattern[i + 1]] + pattern[i + 2:])
            i, atom = i + 2, True
        elif c == "[":
            j = i + 1 + (pattern[i + 1:i + 2] == "^")
            j += pattern[j:j + 1] == "]"
            while j < len(pattern) and pattern[j] != "]":
                j += 2 if pattern[j] == "\\" else 1
            if pattern[i + 1:i + 2] == "^":
                found.append(pattern[:i + 1] + pattern[i + 2:])
            else:
                found.append(pattern[:i + 1] + "^" + pattern[i + 1:])
            i, atom = j + 1, True
        elif c in "^$":
            found.append(pattern[:i] + pattern[i + 1:])
            i, atom = i + 1, False
        elif c in "*+?{" and atom:
            m = re.match(r"(?:[*+?]|\{\d*(?:,\d*)?\})\??", pattern[i:])
            if not m:
                i, atom = i + 1, True
                continue
            found.append(pattern[:i] + pattern[i + m.end():])
            i, atom = i + m.end(), False
        elif c == "(":
            i += 3 if pattern[i + 1:i + 3] in ("?:", "?=", "?!") else 1
            atom = False
        else:
            i, atom = i + 1, c not in "|"
    return [p for p in found if p != pattern]


def link(tree):
    """Gives each node its parent and the innermost function around it (as .parent and
    .function), which the string, regex and name operators need."""
    def visit(node, parent, function):
        node.parent, node.function = parent, function
        inner = node if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) else function
        for child in ast.iter_child_nodes(node):
            visit(child, node, inner)
    visit(tree, None, None)


def local_names(function):
    """{name: line it is first bound on} for the parameters and names a function binds itself,
    outside nested functions and comprehensions."""
    names = {a.arg: function.lineno for a in function.args.posonlyargs + function.args.args
             + function.args.kwonlyargs + [function.args.vararg, function.args.kwarg] if a}

    def visit(node):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda,
                                  ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
                continue
            if isinstance(child, ast.Name) and isinstance(child.ctx, ast.Store):
                names.setdefault(child.id, child.lineno)
            elif isinstance(child, ast.ExceptHandler) and child.name:
                names.setdefault(child.name, child.lineno)
            visit(child)
    visit(function)
    names.pop("self", None)
    return names


def is_docstring(node):
    stmt = node.parent
    return isinstance(stmt, ast.Expr) and isinstance(stmt.parent, (
        ast.Module, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) \
        and stmt.parent.body[0] is stmt


def in_pattern(node):
    """Whether a string constant is (part of) the pattern given to a function of re."""
    child, parent = node, node.parent
    while parent is not None and not isinstance(parent, ast.stmt):
        if isinstance(parent, ast.Call) and parent.args and parent.args[0] is child \
                and isinstance(parent.func, ast.Attribute) and parent.func.attr in RE_FUNCTIONS \
                and isinstance(parent.func.value, ast.Name) and parent.func.value.id == "re":
            return True
        child, parent = parent, parent.parent
    return False


def is_format(node):
    """Whether node is "text" % values."""
    return isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod) \
        and isinstance(node.left, ast.Constant) and isinstance(node.left.value, str)


def candidates(node):
    """(operator, argument) for each mutant of node itself."""
    if isinstance(node, ast.Compare):
        return [("compare", i) for i in range(len(node.ops))]
    if isinstance(node, ast.BoolOp):
        return [("boolean", None)]
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        return [("not", None)]
    if isinstance(node, ast.Constant) and type(node.value) is int:
        return [("int", 1), ("int", -1)]
    if isinstance(node, ast.Constant) and type(node.value) is str:
        # Not in a list written out (the list operator takes its items out), nor an item's key,
        # whose loss fails at once.
        if is_docstring(node) or isinstance(node.parent, (ast.JoinedStr, ast.FormattedValue,
                                                          ast.List, ast.Subscript)) \
                or isinstance(node.parent, ast.keyword) and node.parent.arg in (
                    "help", "description"):
            return []
        if in_pattern(node):
            return [("regex", p) for p in regex_mutants(node.value)]
        return [("string", "" if node.value else "XX")]
    if isinstance(node, ast.Call):
        # Each keyword, and the last of two or more positional arguments: one left out
        # elsewhere shifts the rest and mostly fails at once.
        last = len(node.args) - 1
        return [("argument", ("args", last))] * (
            last >= 1 and not isinstance(node.args[last], ast.Starred)) + \
            [("argument", ("keywords", i)) for i, k in enumerate(node.keywords) if k.arg]
    if isinstance(node, ast.BinOp):
        # The right operand dropped (a "%" format's text left unformatted).
        return [("arith", None)] * isinstance(node.op, (ast.Add, ast.Sub)) + \
            [("operand", "left")]
    if isinstance(node, ast.Slice):
        return [("slice", (bound, how)) for bound in ("lower", "upper")
                if getattr(node, bound) is not None
                for how in ("drop",) + (() if isinstance(getattr(node, bound), ast.Constant)
                                         else ("move",))]
    if isinstance(node, (ast.Tuple, ast.Set)) and len(node.elts) >= 2 \
            and not isinstance(getattr(node, "ctx", None), ast.Store) \
            and not (is_format(node.parent) and node.parent.right is node) \
            and not any(isinstance(e, ast.Starred) for e in node.elts):
        return [("tuple", i) for i in range(len(node.elts))]
    if isinstance(node, ast.ExceptHandler) and node.type is not None and not (
            isinstance(node.type, ast.Name) and node.type.id in ("Exception", "BaseException")):
        return [("except", None)]
    if isinstance(node, ast.Expr) and isinstance(node.value, ast.Call):
        return [("call", None)]
    # A name handed on: an argument, a keyword's value, a value returned or compared. One whose
    # attribute, item or call is taken mostly fails at once.
    if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load) and node.function \
            and (isinstance(node.parent, (ast.keyword, ast.Return, ast.Compare))
                 or isinstance(node.parent, ast.Call) and node in node.parent.args):
        names = local_names(node.function)
        if node.id in names:
            # The other name bound last before this line, or failing that the first one bound.
            others = sorted((line, name) for name, line in names.items() if name != node.id)
            before = [name for line, name in others if line <= node.lineno]
            if others:
                return [("name", before[-1] if before else others[0][1])]
        return []
    if isinstance(node, ast.Raise):
        return [("raise", None)]
    if isinstance(node, ast.Return) and node.value is not None \
            and not (isinstance(node.value, ast.Constant) and node.value.value is None):
        return [("return", None)]
    if isinstance(node, ast.If) and not (len(node.body) == 1
                                         and isinstance(node.body[0], ast.Pass)):
        return [("if", None)]
    if isinstance(node, ast.List) and len(node.elts) >= 2 and any(
            isinstance(e, ast.Constant) and isinstance(e.value, str) for e in node.elts):
        return [("list", i) for i in range(len(node.elts))]
    if isinstance(node, ast.Try) and node.finalbody:
        return [("finally", None)]
    return []


def sources():
    """{path of each file of the tool, from the tree's top: its text}."""
    paths = [SIGN] + sorted(os.path.relpath(p, ROOT)
                            for p in glob.glob(os.path.join(ROOT, PACKAGE, "*.py")))
    found = {}
    for path in paths:
        with open(os.path.join(ROOT, path)) as f:
            found[path] = f.read()
    return found


def mutants(path, source):
    """The mutants of one file. Their keys name the scope as Python does, the module first
    for the package's modules, so that a key stays valid through edits elsewhere."""
    tree = ast.parse(source)
    link(tree)
    nodes = list(ast.walk(tree))
    # The innermost statement and def or class around each node.
    statement, scope = {}, {}

    def visit(node, stmt, names):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names = names + [node.name]
        if isinstance(node, ast.stmt):
            stmt = node
        statement[id(node)], scope[id(node)] = stmt, ".".join(names) or "<module>"
        for child in ast.iter_child_nodes(node):
            visit(child, stmt, names)

    module = [] if path == SIGN else [os.path.splitext(os.path.basename(path))[0]]
    visit(tree, None, module)
    found = []
    for index, node in enumerate(nodes):
        for op, arg in candidates(node):
            stmt = statement[id(node)]
            # The line coverage shows for it: the statement's first, or for an emptied body its
            # first statement's, which only the tests that enter that body reach.
            line = (node.body[0] if op == "if" else node.finalbody[0] if op == "finally"
                    else stmt).lineno
            before = short(node) if op not in ("if", "finally") else (
                "if %s: %s" % (ast.unparse(node.test), short(node.body[0])) if op == "if"
                else "finally: %s" % short(node.finalbody[0]))
            copy = ast.parse(source)
            target = list(ast.walk(copy))[index]
            new = replace(copy, index, op, arg)
            if new is None:
                apply(target, op, arg)
                after = short(target) if op not in ("if", "finally") else (
                    "if %s: pass" % ast.unparse(target.test) if op == "if" else "finally: pass")
            else:
                after = short(new)
            found.append(Mutant(path, index, op, arg, line,
                                set(range(node.lineno, (node.end_lineno or node.lineno) + 1)),
                                scope[id(node)], before, after))
    # The same edit twice in one scope: number them, so that each key names one mutant.
    seen = {}
    for m in found:
        seen[m.key] = seen.get(m.key, 0) + 1
        if seen[m.key] > 1:
            m.key += " #%d" % seen[m.key]
    return found


def read_equivalent():
    """{key: reason} from equivalent.txt."""
    listed = {}
    if not os.path.isfile(EQUIVALENT):
        return listed
    with open(EQUIVALENT) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            key, sep, reason = line.rpartition(" | ")
            if not sep or not reason.strip():
                sys.exit("mutate: %s:%d: no reason after the last \" | \"" % (EQUIVALENT, number))
            listed[key] = reason
    return listed


def changed_lines(rev):
    """{path: the lines of the tool's file, as it is now, that differ from rev}. A file that
    git does not know yet is new throughout."""
    diff = subprocess.run(["git", "-C", ROOT, "diff", "-U0", "--no-renames", rev, "--", SIGN,
                           PACKAGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if diff.returncode != 0:
        sys.exit("mutate: git diff %s failed: %s" % (rev, diff.stderr.strip()))
    lines, path = {}, None
    for line in diff.stdout.splitlines():
        header = re.match(r"^\+\+\+ (?:b/(.*)|/dev/null)$", line)
        hunk = re.match(r"^@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
        if header:
            path = header.group(1)
        elif hunk and path:
            start, count = int(hunk.group(1)), int(hunk.group(2) or 1)
            lines.setdefault(path, set()).update(range(start, start + count))
    untracked = subprocess.run(["git", "-C", ROOT, "ls-files", "--others", "--exclude-standard",
                                "--", PACKAGE], stdout=subprocess.PIPE, text=True).stdout
    for path in untracked.splitlines():
        lines[path] = set(range(1, 100000))
    return lines


# -- running the tests ---------------------------------------------------------------------------

RUNNING = set()  # the test processes' groups, to end on a stop
STOPPING = []


def stop(*_):
    """Ends the test processes and starts no more, so that the copies and what their tests
    made are removed."""
    STOPPING.append(True)
    for group in list(RUNNING):
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sys.exit(1)


def run_tests(names, env, timeout, rows=None):
    """Runs the named tests, stopping at the first failure, and of their rows only those that
    rows names (all if None). Returns (True if all passed, or None if they took longer than
    timeout; their stderr)."""
    if rows is not None:
        env = dict(env, SIGNING_TEST_ROWS=" ".join(sorted(rows)))
    # In the mutant's own folder: a mutant that writes to a relative path writes there, not
    # into the tree.
    # Failfast would stop at a row left out; with rows the tests stop at a failure themselves.
    proc = subprocess.Popen([PYTHON, os.path.join(env["TMPDIR"], "run.py"), ARGS.tests,
                             "--exe", ARGS.exe] + ["-f"] * (rows is None) + names, env=env,
                            cwd=env["TMPDIR"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    RUNNING.add(proc.pid)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None, ""
    finally:
        RUNNING.discard(proc.pid)
    return proc.returncode == 0, err.decode("utf-8", "replace")


def test_names():
    sys.path.insert(0, os.path.dirname(ARGS.tests))
    import unittest
    import test_signing

    def flat(suite):
        for t in suite:
            yield from (flat(t) if isinstance(t, unittest.TestSuite) else [t])

    # Names as test_signing.py takes them on its command line.
    # The Wine test runs the signed file that the certificates come with: sign has no part in it.
    return [t.id().split(".", 1)[1]
            for t in flat(unittest.defaultTestLoader.loadTestsFromModule(test_signing))
            if not t.id().startswith("test_signing.SignedUnderWine.")]


def environment(work, sign):
    return dict(os.environ, SIGNING_TEST_SIGN=sign,
                SIGNING_TEST_FIXTURES=os.path.join(work, "fixtures"), TMPDIR=work)


def copy_of_sign(folder, files):
    """The tool from files ({path: text}) under folder as in the tree, with the build where
    sign looks for it. Returns the copy's scripts/sign."""
    build = os.path.join(folder, "build", "windows", "VorlaLogChecker.exe")
    os.makedirs(os.path.join(folder, PACKAGE))
    os.makedirs(os.path.dirname(build))
    os.symlink(ARGS.exe, build)
    for path, text in files.items():
        with open(os.path.join(folder, path), "w") as f:
            f.write(text)
    sign = os.path.join(folder, SIGN)
    os.chmod(sign, 0o755)
    return sign


def learn_coverage(work, names, jobs, files):
    """{test name: (seconds, set of (path, line) of the tool it reaches, those of them its code
    outside rows reaches, {row: those the row reaches} or None if its rows can't run apart)},
    running each test once."""
    folder = os.path.join(work, "original")
    target = copy_of_sign(folder, files)
    cover = os.path.join(os.path.dirname(target), "cover.py")
    with open(cover, "w") as f:
        f.write(COVER)

    def one(name):
        data = os.path.join(work, "coverage", name)
        env = dict(environment(work, cover), MUTATE_COVERAGE=data)
        start = time.time()
        ok, err = run_tests([name], env, None)
        if not ok:
            sys.exit("mutate: %s fails against sign as it is; mend that first:\n%s"
                     % (name, err[-3000:]))
        seconds, rows = time.time() - start, {}
        for path in glob.glob(data + "@*"):
            d = coverage.CoverageData(basename=path)
            d.read()
            row = rows.setdefault(path[len(data) + 1:].split(".")[0], set())
            for measured in d.measured_files():
                row.update((path, n) for path in files if measured.endswith(os.sep + path)
                           for n in d.lines(measured) or ())
        # Rows run apart when the test passes with none of them.
        apart, _ = run_tests([name], environment(work, target), None, rows=())
        setup = rows.pop("setup", set())
        return name, (seconds, setup.union(*rows.values()), setup, rows if apart else None)

    os.makedirs(os.path.join(work, "coverage"))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return dict(pool.map(one, names))


def cost(line, learnt):
    """A test's seconds for a mutant of line: its share of the rows it runs then."""
    seconds, _, setup, rows = learnt
    if rows is None or line in setup or not rows:
        return seconds
    return seconds * sum(line in lines for lines in rows.values()) / len(rows)


def rows_on(line, tests, reach):
    """What SIGNING_TEST_ROWS names for a mutant of line: the rows of tests that reach it, and
    whole each test whose code outside rows reaches it or whose rows can't run apart."""
    chosen = set()
    for test in tests:
        _, _, setup, rows = reach[test]
        if rows is None or line in setup:
            chosen.add("test_signing." + test)
        else:
            chosen.update(row for row, lines in rows.items() if line in lines)
    return chosen


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "windows",
                                                      "VorlaLogChecker.exe"))
    parser.add_argument("--diff", metavar="REV", help="only the lines that differ from REV")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--list", action="store_true", help="list the mutants and their keys")
    parser.add_argument("--file", metavar="PATH", action="append",
                        help="only the mutants of this file of the tool (again for more)")
    ARGS = parser.parse_args()
    ARGS.exe = os.path.abspath(ARGS.exe)
    files = sources()
    every = [m for path, source in files.items() for m in mutants(path, source)]
    equivalent = read_equivalent()
    stale = set(equivalent) - {m.key for m in every}
    chosen = [m for m in every if not ARGS.file
              or m.path in [os.path.relpath(os.path.abspath(f), ROOT) for f in ARGS.file]]
    if ARGS.diff:
        lines = changed_lines(ARGS.diff)
        chosen = [m for m in chosen if m.lines & lines.get(m.path, set())]
    if ARGS.list:
        for m in sorted(chosen, key=lambda m: (m.path, m.line)):
            print("%s\n    %s%s" % (m, m.key, "  (equivalent)" if m.key in equivalent else ""))
        print("%d mutants" % len(chosen))
        return 0
    if not os.path.isfile(ARGS.exe):
        sys.exit("mutate: no program at %s (build the windows preset, or pass --exe)" % ARGS.exe)

    started = time.time()
    signal.signal(signal.SIGTERM, stop)
    work = tempfile.mkdtemp(prefix="vorla-mutate-")
    try:
        # The tests as they are now, so that the tree may change while this runs.
        for folder in ("build", "wine"):
            shutil.copytree(os.path.join(ROOT, "tests", folder),
                            os.path.join(work, "tests", folder),
                            ignore=shutil.ignore_patterns("__pycache__"))
        ARGS.tests = os.path.join(work, "tests", "build", os.path.basename(TESTS))
        with open(os.path.join(work, "run.py"), "w") as f:
            f.write(RUN)
        names = test_names()
        # The certificates and the signed file, made once with sign as it is.
        ok, err = run_tests(FIRST, environment(work, os.path.join(ROOT, SIGN)), None, rows=())
        if not ok:
            sys.exit("mutate: making the certificates failed:\n%s" % err[-3000:])
        reach = learn_coverage(work, names, ARGS.jobs, files)
        print("coverage learnt in %.0f s; each test's seconds and lines of the tool it reaches:"
              % (time.time() - started))
        for name, (seconds, lines, _, rows) in sorted(reach.items(), key=lambda item: item[1][0]):
            print("  %5.1f %4d  %s%s" % (seconds, len(lines), name,
                                         ", rows apart" if rows is not None else ""))
        run = [m for m in chosen if m.key not in equivalent]
        for m in chosen:
            if m.key in equivalent:
                m.status = "equivalent"
        todo = []
        for n, m in enumerate(run):
            tests = [t for t, (_, lines, _, _) in reach.items() if (m.path, m.line) in lines]
            if not tests:
                m.status = "not reached"
            else:
                todo.append((n, m, tests))

        passing, kills = {}, collections.Counter()

        def rows_pass(test, rows):
            """Whether sign as it is passes test with only these rows."""
            if (test, rows) not in passing:
                passing[test, rows] = run_tests(
                    [test], environment(work, os.path.join(work, "original", SIGN)), None,
                    rows)[0]
            return passing[test, rows]

        def one(job):
            n, m, tests = job
            if STOPPING:
                return m
            folder = os.path.join(work, "mutant-%d" % n)
            sign = copy_of_sign(folder, dict(files, **{m.path: mutated_source(files[m.path], m)}))
            limit = 30 + 3 * sum(reach[t][0] for t in tests)
            rows = rows_on((m.path, m.line), tests, reach)
            # The tests that have killed most mutants of this file go first, as cost allows.
            tests.sort(key=lambda t: cost((m.path, m.line), reach[t]) / (1 + kills[m.path, t]))
            while True:
                ok, err = run_tests(tests, environment(work, sign), limit, rows)
                # A row may need one before it: a failure counts if sign as it is passes the
                # failing test's rows too, and else the test runs again whole.
                failed = re.search(r"^(?:FAIL|ERROR): \S+ \(test_signing\.(\S+)\)", err, re.M)
                if ok is not False or not failed or "test_signing." + failed.group(1) in rows:
                    break
                own = frozenset(rows & set(reach[failed.group(1)][3] or ()))
                if rows_pass(failed.group(1), own):
                    break
                rows = rows - own | {"test_signing." + failed.group(1)}
            m.status = "timeout" if ok is None else "survived" if ok else "killed"
            if failed:
                kills[m.path, failed.group(1)] += 1
            shutil.rmtree(folder, ignore_errors=True)
            return m

        with concurrent.futures.ThreadPoolExecutor(ARGS.jobs) as pool:
            for done, m in enumerate(concurrent.futures.as_completed(
                    [pool.submit(one, job) for job in todo]), 1):
                m = m.result()
                if m.status != "killed":
                    print("  [%d/%d] %s: %s" % (done, len(todo), m.status, m), flush=True)
    except KeyboardInterrupt:
        stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    count = {s: sum(m.status == s for m in chosen)
             for s in ("killed", "timeout", "survived", "not reached", "equivalent")}
    scored = len(chosen) - count["equivalent"]
    detected = count["killed"] + count["timeout"]
    print("\nmutants of %s and %s%s: %d" % (SIGN, PACKAGE,
                                    " (lines changed since %s)" % ARGS.diff if ARGS.diff else "",
                                    len(chosen)))
    print("  killed %d, timeout %d (counted as killed), survived %d, not reached by any test %d "
          "(counted as survived), equivalent %d (left out)"
          % (count["killed"], count["timeout"], count["survived"], count["not reached"],
             count["equivalent"]))
    print("  score: %.1f %% (%d of %d)" % (100.0 * detected / scored if scored else 100.0,
                                         detected, scored))
    print("  wall time: %.0f s" % (time.time() - started))
    survivors = [m for m in chosen if m.status in ("survived", "not reached")]
    if survivors:
        print("\nsurvivors:")
        for m in sorted(survivors, key=lambda m: (m.path, m.line)):
            print("  %s%s\n      %s" % (m, " (not reached)" if m.status == "not reached" else "",
                                        m.key))
    for key in sorted(stale):
        print("equivalent.txt lists a mutant the tool no longer has: %s" % key)
    return 0


if __name__ == "__main__":
    sys.exit(main())
