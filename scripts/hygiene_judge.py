"""What each read of one name may find when a template's code runs, by an
analysis of its own over Python's `ast`: the judge of hygiene_compare.py and
hygiene_fuzz.py.

The template's own code is the template with each `velmora_pyimport` marker
read as the import it stands for, where it stands: its author wrote the
marker as that import and reads the code after it accordingly. The managed
import binds the name in the scope that holds the marker (the root: the
module, a def or a class body); so does an import that binds the name to
exactly what the managed import binds (the managed import again, where it
stands; it never moves).

A namespace whose code binds the name is a lane: the module's, each class
body's while it runs, and the root def's. Code that runs as it is reached (a
module's top level, a class body, the root def's body, what runs at once
inside them) is followed statement by statement, each lane holding the set
of what it may hold there: "own" (its code bound it), "managed" (the managed
import), "unbound" (never bound, or deleted), "preset" (what a class
namespace holds before its code runs); the root's lane also remembers, path
by path, whether the managed import ran before ("own+m", "unbound+m"). Code
that runs later (def, lambda and generator bodies, a `type` alias's value,
type-parameter bounds) may run wherever its namespace's code stops or waits
once it is made: where that code ends (a def's at a `return` too), where an
explicit exception (`raise`, a failing `assert`) leaves it (on through
finally blocks; not out of a `try` whose handlers catch everything: a bare
`except:`, or `except BaseException` where no code of the module binds that
name; out of `except*` handlers once they all ran), anywhere in a loop that
is never left (in any of its runs, inside its handlers too), and in a def at
each `yield` and `await`, where an `async with` enters and leaves its
managers, and where an `async for` (a comprehension's too) waits for each
item and for its end. It finds what each lane may hold there (and,
where something deletes the lane, nothing). Where it binds or deletes a
lane's name (through `global`, `nonlocal`, or `:=` in a generator) it may do
so at any time from where it is defined on. The root def's code is followed
as called wherever the def stands, where no path runs too.

A read then finds, path by path, by the namespaces Python looks in for it:
the root's own binding, the managed import, another binding (a class's, a
class's preset, a def's, a comprehension's, a type parameter's: none of
which moves), or behind the root a builtin or what the interpreter sets
before the module runs ("fallback"), or nothing ("nameerror"), each of them
after a managed import ran or not.

Where the root's own code binds the name too, every own binding moves to an
alias and the managed import keeps the name. The alias keeps a path where
the read finds the own binding, or nothing where nothing lies behind; the
name keeps a path where it finds the managed import, another binding, or
what lies behind where no managed import ran before on that path. A read
stays where the name keeps every path, moves where the alias keeps every
path, and must be refused otherwise; so must a `del` that may delete the
managed import, and every composition of a class body that holds the
managed import and binds the name itself (a class's names are its
attributes)."""

import ast
import builtins
import sys

OWN, UNBOUND, PRESET = "own", "unbound", "preset"
DELETED = "deleted"  # beside UNBOUND: the namespace's code deleted its binding
MANAGED = "managed"  # the managed import, or an import of exactly what it binds
# The same facts on a path where the managed import ran before: there the
# managed name holds the managed import in the composition.
OWN_M, UNBOUND_M, DELETED_M = "own+m", "unbound+m", "deleted+m"
GONE = frozenset({UNBOUND, DELETED})
OWNS = frozenset({OWN, OWN_M})
EMPTY = frozenset({UNBOUND, DELETED, UNBOUND_M, DELETED_M})
AFTER_MANAGED = frozenset({MANAGED, OWN_M, UNBOUND_M, DELETED_M})
WITH_MANAGED = {OWN: OWN_M, UNBOUND: UNBOUND_M, DELETED: DELETED_M}
AFTER = "after managed"  # (AFTER, "fallback"/"nameerror"): behind the root, where the managed import ran before
MODULE = "module"
STICKY = "sticky"  # (STICKY, lane): what code running later may bring into the lane, from where it is defined on
MADE = "made"  # (MADE, lane, code): what the lane holds on the paths where `code`, which reads it later, exists
DELETER = "deleter"  # (DELETER, lane): the lines of the `del`s of the lane in code that runs later and may exist
DELETER_MADE = "deleter made"  # (DELETER_MADE, lane, code): the same, of `code` that deletes it later

# What a module's namespace holds before its code runs.
MODULE_PRESETS = frozenset({"__name__", "__file__", "__doc__", "__spec__", "__loader__", "__package__", "__cached__",
                            "__builtins__", "__path__", "__annotations__"})

# Names CPython reads or writes in a namespace by their spelling as its code
# runs (making a def or class, an annotated assignment, a relative import, a
# warning, the class it makes): no alias keeps the template's own binding of
# one where a managed import binds it too.
SPELLED = {
    "module": frozenset({"__annotations__", "__builtins__", "__name__", "__package__", "__path__", "__spec__",
                         "__warningregistry__"}),
    "class": frozenset({"__annotations__", "__qualname__", "__slots__"}),
}

LOOP_PASSES = 12  # a lane holds a subset of a few facts: a loop settles well within this


def after(facts, effect):
    """What a lane holding `facts` holds once `effect` (a binding's facts)
    happens on each of its paths: a path keeps whether the managed import
    ran before."""
    result = set()
    for fact in facts:
        ran = fact in AFTER_MANAGED
        for new in effect:
            result.add(WITH_MANAGED.get(new, new) if ran else new)
    return frozenset(result)


def is_marker(statement):
    return isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Call) and isinstance(
        statement.value.func, ast.Name) and statement.value.func.id == "velmora_pyimport"


def dotted(node):
    """`a.b.c` of a Name or an Attribute chain, else None."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        inner = dotted(node.value)
        return None if inner is None else f"{inner}.{node.attr}"
    return None


def marker_import(statement):
    """The import statement a `velmora_pyimport(module=M[, as_=A][, names=(a, b)])`
    marker stands for, at its place, or None where it names no module."""
    keywords = {keyword.arg: keyword.value for keyword in statement.value.keywords}
    module = dotted(keywords.get("module"))
    if module is None:
        return None
    names = keywords.get("names")
    if isinstance(names, (ast.Tuple, ast.List)):
        names = [dotted(item) for item in names.elts]
    elif names is not None:
        names = [dotted(names)]
    if names and all(name and "." not in name for name in names):
        made = ast.ImportFrom(module=module, names=[ast.alias(name=name) for name in names], level=0)
    else:
        as_name = dotted(keywords.get("as_"))
        made = ast.Import(names=[ast.alias(name=module, asname=as_name if as_name and "." not in as_name else None)])
    return ast.copy_location(made, statement)


def import_targets(node):
    """(local name, what it binds) of an import statement: what it binds is
    (module, None) or (module, attribute); None for a relative import's."""
    found = []
    for alias in node.names:
        if alias.name == "*":
            continue
        if isinstance(node, ast.Import):
            target = (alias.name if alias.asname else alias.name.partition(".")[0], None)
            found.append((alias.asname or alias.name.partition(".")[0], target))
        else:
            target = (node.module, alias.name) if not node.level else None
            found.append((alias.asname or alias.name, target))
    return found


def marker_targets(statement):
    """What a marker binds: [(local name, what it binds)]."""
    made = marker_import(statement)
    return import_targets(made) if made is not None else []


def with_imports(tree):
    """A copy of `tree` with each marker replaced by its import: the template's own code."""

    class Replace(ast.NodeTransformer):
        def visit_Expr(self, node):
            if is_marker(node):
                return marker_import(node) or ast.copy_location(ast.Pass(), node)
            return node

    return ast.fix_missing_locations(Replace().visit(__import__("copy").deepcopy(tree)))


def own_code(template):
    """The template's own code as text: each marker replaced by its import,
    on the marker's own lines (the lines of the rest stay where they are)."""
    lines = template.splitlines(keepends=True)
    markers = [node for node in ast.walk(ast.parse(template)) if isinstance(node, ast.Expr) and is_marker(node)]
    for marker in sorted(markers, key=lambda node: (node.lineno, node.col_offset), reverse=True):
        made = marker_import(marker)
        text = ast.unparse(made) if made is not None else "pass"
        first, last = marker.lineno - 1, marker.end_lineno - 1
        # Byte offsets: the columns `ast` gives count UTF-8 bytes.
        head = lines[first].encode()[:marker.col_offset].decode()
        tail = lines[last].encode()[marker.end_col_offset:].decode()
        lines[first:last + 1] = [head + text + "\n" * (last - first) + tail]
    return "".join(lines)


def deferred_annotations(tree):
    return any(isinstance(node, ast.ImportFrom) and node.module == "__future__" and any(
        alias.name == "annotations" for alias in node.names) for node in tree.body)


def irrefutable(pattern):
    if isinstance(pattern, ast.MatchAs):
        return pattern.pattern is None or irrefutable(pattern.pattern)
    if isinstance(pattern, ast.MatchOr):
        return any(irrefutable(alternative) for alternative in pattern.patterns)
    return False


def folded(node):
    """(value,) for what CPython 3.12 and 3.13 fold into a constant (a
    constant, `not` of one, a unary minus or plus of a number, a tuple of
    them), else None."""
    if isinstance(node, ast.Constant):
        return (node.value,)
    if isinstance(node, ast.UnaryOp) and not isinstance(node.op, ast.Invert):
        operand = folded(node.operand)
        if operand is None:
            return None
        if isinstance(node.op, ast.Not):
            return (not operand[0],)
        if isinstance(operand[0], (int, float, complex)):
            return (-operand[0] if isinstance(node.op, ast.USub) else +operand[0],)
        return None
    if isinstance(node, ast.Tuple) and isinstance(node.ctx, ast.Load):
        elements = [folded(element) for element in node.elts]
        return None if None in elements else (tuple(element[0] for element in elements),)
    return None


def constant_truth(test):
    """True or False for a test the compiler decides, else None."""
    value = folded(test)
    return None if value is None else bool(value[0])


def catches_everything(handlers, base_exception_bound):
    """Whether the handlers catch whatever the body raises: a bare `except:`
    does, and `except BaseException` where that name is still the builtin
    (`base_exception_bound()`: whether the module's code binds it somewhere,
    asked only where a handler names it)."""
    return any(handler.type is None or isinstance(handler.type, ast.Name) and handler.type.id == "BaseException"
               and not base_exception_bound() for handler in handlers)


def binds_anywhere(tree, name):
    """Whether any code of `tree`, in any scope, binds or deletes `name`, by
    any binding form, a marker's import too (not a star import: it names
    nothing)."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            bound = not isinstance(node.ctx, ast.Load) and node.id == name
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.ExceptHandler, ast.MatchAs,
                               ast.MatchStar, ast.type_param)):
            bound = node.name == name
        elif isinstance(node, ast.arg):
            bound = node.arg == name
        elif isinstance(node, ast.MatchMapping):
            bound = node.rest == name
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound = any(local == name for local, _ in import_targets(node))
        elif isinstance(node, ast.Expr) and is_marker(node):
            bound = any(local == name for local, _ in marker_targets(node))
        else:
            bound = False
        if bound:
            return True
    return False


# ---------------------------------------------------------------- scopes


class Scope:
    """A scope as Python's compiler sees it, for the one name."""

    def __init__(self, kind, node, parent, sees_class=None):
        self.kind = kind  # module, class, function, comprehension, annotation
        self.node = node
        self.parent = parent
        self.sees_class = sees_class  # an annotation scope's class, whose namespace it reads first
        self.binds = False  # the name is the scope's own (bound, deleted or annotated in it)
        self.collides = False  # the scope's code binds the name (not only deletes or annotates it)
        self.declared_global = False
        self.declared_nonlocal = False

    def __repr__(self):
        return f"<{self.kind} {getattr(self.node, 'name', '')} line {getattr(self.node, 'lineno', 0)}>"


class Scopes:
    """Python's scopes of a tree: the scope each of its names is evaluated in,
    and whether each scope binds, or declares, the one name."""

    def __init__(self, tree, name):
        self.name = name
        self.of = {}  # id(Name node) -> Scope it is evaluated (or bound) in
        self.of_node = {}  # id(def, lambda, class, comprehension node) -> its Scope
        self.annotation_of = {}  # id(generic def, class or alias) -> its type-parameter Scope
        self.lazy_of = {}  # id(a bound, default or alias value) -> its Scope
        self.markers = []  # (marker statement, its Scope) of the markers that bind the name
        # What the markers that bind the name bind: an import that binds the
        # name to one of these is the managed import again.
        self.managed_targets = {target for node in all_statements(tree.body) if is_marker(node)
                                for local, target in marker_targets(node) if local == name}
        self.module = Scope("module", tree, None)
        for statement in tree.body:
            self.visit(statement, self.module)

    def marker_scopes(self):
        """The scopes that hold a marker binding the name, in the order of their first markers."""
        return list({id(scope): scope for _, scope in self.markers}.values())

    def new(self, kind, node, parent, sees_class=None):
        scope = Scope(kind, node, parent, sees_class)
        self.of_node[id(node)] = scope
        return scope

    def annotation(self, node, scope):
        sees = scope if scope.kind == "class" else None
        inner = Scope("annotation", node, scope, sees)
        self.annotation_of[id(node)] = inner
        return inner

    def type_params(self, params, scope):
        for param in params:
            if param.name == self.name:
                scope.binds = True
            for lazy in (getattr(param, "bound", None), getattr(param, "default_value", None)):
                if lazy is not None:
                    inner = Scope("annotation", lazy, scope, scope.sees_class)
                    self.lazy_of[id(lazy)] = inner
                    self.visit(lazy, inner)

    def bind(self, scope, name, binds=True):
        """`binds`: the binding is the template's own (not a lone `del` or
        annotation, not the managed import or an import of what it binds)."""
        if name == self.name:
            scope.binds = True
            if binds:
                owner = self.module if scope.declared_global else scope
                owner.collides = True

    def visit_all(self, nodes, scope):
        for node in nodes:
            if node is not None:
                self.visit(node, scope)

    def visit(self, node, scope):
        name = self.name
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            arguments = node.args
            self.visit_all(node.decorator_list, scope)
            self.visit_all([*arguments.defaults, *arguments.kw_defaults], scope)
            outer = scope
            if node.type_params:
                outer = self.annotation(node, scope)
                self.type_params(node.type_params, outer)
            self.visit_all(annotations_of(node), outer)
            function = self.new("function", node, outer)
            for argument in parameters_of(arguments):
                self.bind(function, argument.arg)
            self.visit_all(node.body, function)
            self.bind(scope, node.name)
        elif isinstance(node, ast.Lambda):
            self.visit_all([*node.args.defaults, *node.args.kw_defaults], scope)
            function = self.new("function", node, scope)
            for argument in parameters_of(node.args):
                self.bind(function, argument.arg)
            self.visit(node.body, function)
        elif isinstance(node, ast.ClassDef):
            self.visit_all(node.decorator_list, scope)
            outer = scope
            if node.type_params:
                outer = self.annotation(node, scope)
                self.type_params(node.type_params, outer)
            self.visit_all([*node.bases, *node.keywords], outer)
            klass = self.new("class", node, outer)
            self.visit_all(node.body, klass)
            self.bind(scope, node.name)
        elif isinstance(node, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
            self.visit(node.generators[0].iter, scope)
            inner = self.new("comprehension", node, scope)
            for index, generator in enumerate(node.generators):
                self.visit(generator.target, inner)
                if index:
                    self.visit(generator.iter, inner)
                self.visit_all(generator.ifs, inner)
            self.visit_all([node.key, node.value] if isinstance(node, ast.DictComp) else [node.elt], inner)
        elif isinstance(node, ast.NamedExpr):
            self.visit(node.value, scope)
            target = scope
            while target.kind == "comprehension":
                target = target.parent
            self.visit(node.target, target)
        elif isinstance(node, ast.TypeAlias):
            self.visit(node.name, scope)
            outer = scope
            if node.type_params:
                outer = self.annotation(node, scope)
                self.type_params(node.type_params, outer)
            value = Scope("annotation", node.value, outer, scope if scope.kind == "class" else None)
            self.lazy_of[id(node.value)] = value
            self.visit(node.value, value)
        elif isinstance(node, ast.Global):
            scope.declared_global |= name in node.names
        elif isinstance(node, ast.Nonlocal):
            scope.declared_nonlocal |= name in node.names
        elif isinstance(node, ast.Name):
            self.of[id(node)] = scope
            if not isinstance(node.ctx, ast.Load):
                self.bind(scope, node.id, isinstance(node.ctx, ast.Store))
        elif isinstance(node, ast.AnnAssign):
            if isinstance(node.target, ast.Name):
                self.of[id(node.target)] = scope
                self.bind(scope, node.target.id, node.value is not None)
            else:
                self.visit(node.target, scope)
            self.visit_all([node.annotation, node.value], scope)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for local, target in import_targets(node):
                self.bind(scope, local, target not in self.managed_targets)
        elif isinstance(node, ast.Expr) and is_marker(node):
            if any(local == name for local, _ in marker_targets(node)):
                self.markers.append((node, scope))
                self.bind(scope, name, False)
        elif isinstance(node, ast.ExceptHandler):
            if node.name:
                self.bind(scope, node.name)
            self.visit_all([node.type, *node.body], scope)
        elif isinstance(node, (ast.MatchAs, ast.MatchStar)):
            if node.name:
                self.bind(scope, node.name)
            self.visit_all([getattr(node, "pattern", None)], scope)
        elif isinstance(node, ast.MatchMapping):
            if node.rest:
                self.bind(scope, node.rest)
            self.visit_all([*node.keys, *node.patterns], scope)
        else:
            for child in ast.iter_child_nodes(node):
                self.visit(child, scope)

    # -- where a read looks

    def chain(self, scope):
        """Where a read in `scope` looks, in order: MODULE, ("class", Scope)
        (that class's namespace) or ("def", Scope) (the binding of a def, a
        lambda, a comprehension or a type-parameter scope)."""
        if scope.kind == "module" or scope.declared_global:
            return [MODULE]
        if scope.declared_nonlocal:
            return self.free(scope.parent)
        if scope.kind == "class":
            if scope.binds:
                return [("class", scope), MODULE]  # the class's namespace, then the globals
            return [("class", scope)] + self.free(scope.parent)
        if scope.binds:
            return [("def", scope)]
        if scope.kind == "annotation" and scope.sees_class:
            # The class's namespace first; where the class binds the name
            # CPython makes it global there, never a def's around the class.
            # A class's `global` makes it global alone; its `nonlocal`, free.
            klass = scope.sees_class
            if klass.declared_global:
                return [MODULE]
            global_there = klass.binds and not klass.declared_nonlocal
            return [("class", klass)] + ([MODULE] if global_there else self.free(scope.parent))
        return self.free(scope.parent)

    def free(self, scope):
        """Where a free name of a scope inside `scope` is found (class bodies are passed over)."""
        while scope.kind == "class":
            scope = scope.parent
        if scope.kind == "module" or scope.declared_global:
            return [MODULE]
        if scope.declared_nonlocal:
            return self.free(scope.parent)
        if scope.binds:
            return [("def", scope)]
        return self.free(scope.parent)

    def store_lane(self, scope):
        """The lane a binding in `scope` binds: MODULE, a class Scope, or None (another scope's)."""
        if scope.kind == "module" or scope.declared_global:
            return MODULE
        if scope.kind == "class" and not scope.declared_nonlocal:
            return scope
        return None


def parameters_of(arguments):
    return [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs,
            *filter(None, [arguments.vararg, arguments.kwarg])]


def annotations_of(node):
    """A def's annotations in the order CPython 3.12 and 3.13 evaluate them."""
    arguments = node.args
    ordered = [*arguments.args, *arguments.posonlyargs, arguments.vararg, *arguments.kwonlyargs, arguments.kwarg]
    return [argument.annotation for argument in ordered if argument is not None and argument.annotation is not None] + (
        [node.returns] if node.returns is not None else [])


def class_presets(node):
    """What a class body's namespace holds before its code runs."""
    presets = {"__module__", "__qualname__"}
    if sys.version_info >= (3, 13):
        presets.add("__firstlineno__")
    if node.body and isinstance(node.body[0], ast.Expr) and isinstance(node.body[0].value, ast.Constant) and \
            isinstance(node.body[0].value.value, str):
        presets.add("__doc__")
    if node.type_params:
        presets.add("__type_params__")
    if any(isinstance(inner, ast.AnnAssign) and inner.simple for inner in statements_of(node.body)):
        presets.add("__annotations__")
    return presets


def all_statements(body):
    """The statements of a block and of every block inside it, nested scopes' too."""
    for statement in body:
        yield statement
        for field in ("body", "orelse", "finalbody"):
            inner = getattr(statement, field, None)
            if isinstance(inner, list):
                yield from all_statements(inner)
        for inner in [*getattr(statement, "handlers", ()), *getattr(statement, "cases", ())]:
            yield from all_statements(inner.body)


def statements_of(body):
    """The statements of a block and of the blocks inside it (not of nested scopes)."""
    for statement in body:
        yield statement
        if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            continue
        for field in ("body", "orelse", "finalbody"):
            yield from statements_of(getattr(statement, field, []) or [])
        for inner in [*getattr(statement, "handlers", []), *getattr(statement, "cases", [])]:
            yield from statements_of(inner.body)


# ---------------------------------------------------------------- states


def made_keys(state, lane):
    """The keys of `state` that follow `lane` on the paths where some code
    that runs later exists."""
    return [key for key in state if isinstance(key, tuple) and len(key) == 3 and key[1] is lane]


def join(*states):
    """Lane by lane, what any of `states` may hold; None where none runs."""
    present = [state for state in states if state is not None]
    if not present:
        return None
    if len(present) == 1:
        return present[0]
    joined = {}
    for state in present:
        for lane, facts in state.items():
            joined[lane] = joined.get(lane, frozenset()) | facts
    return joined


class Out:
    """The states a statement or block leaves by: its end, `break`,
    `continue`, `return`, an exception (anywhere in it), and an exception it
    raises explicitly (`raise`, a failing `assert`)."""

    __slots__ = ("normal", "brk", "cont", "ret", "exc", "raised")
    KINDS = ("normal", "brk", "cont", "ret", "exc", "raised")

    def __init__(self, normal=None, brk=None, cont=None, ret=None, exc=None, raised=None):
        self.normal, self.brk, self.cont, self.ret, self.exc, self.raised = normal, brk, cont, ret, exc, raised

    def jumps_from(self, other):
        """Takes `other`'s jumps and exceptions (not its end)."""
        self.brk = join(self.brk, other.brk)
        self.cont = join(self.cont, other.cont)
        self.ret = join(self.ret, other.ret)
        self.exc = join(self.exc, other.exc)
        self.raised = join(self.raised, other.raised)

    def each(self, change):
        for kind in self.KINDS:
            value = getattr(self, kind)
            if value is not None:
                setattr(self, kind, change(value))


class Read:
    __slots__ = ("node", "line", "chain", "now", "update", "store_lane")

    def __init__(self, node, line, chain):
        self.node, self.line, self.chain = node, line, chain
        self.now = {}  # lane -> facts, for the lanes that run with the read
        self.update = False  # the read of `name += ...`
        self.store_lane = None


# ---------------------------------------------------------------- the walk


class Flow:
    """Follows a template's code for one name (see the module's text)."""

    def __init__(self, tree, name, root_index=0):
        self.name = name
        self.scopes = Scopes(tree, name)
        self.deferred = deferred_annotations(tree)
        self.tree = tree
        self.binds_base_exception = None  # asked at the first `except BaseException`
        # The root: the scope of the first marker that binds the name (or,
        # where markers stand in several scopes, the `root_index`-th of
        # those scopes); its lane.
        roots = self.scopes.marker_scopes()
        self.root = roots[root_index] if roots else self.scopes.module
        self.root_lane = MODULE if self.root.kind == "module" else self.root
        self.reads = {}  # id(Name node) -> Read
        self.deleted = set()  # lanes something deletes
        self.del_managed = set()  # lines of the `del`s that may delete the managed import
        self.stops = {}  # (lane, code) -> what it may hold where its namespace's code stops or waits, once `code` exists
        self.read_code = {}  # (id(Name node), lane) -> the code that runs later whose making makes the read's
        self.deleter_lines = {}  # (lane, code) -> the lines of the `del`s of the lane in `code`
        self.later_effects = {}  # id(node of later code) -> what it may do to lanes, its `del` lines, lanes it reads
        self.effects = None  # while walking later code: lane -> what it may bring into the lane
        self.effect_dels = None  # while walking later code: lane -> lines of its `del`s of the lane
        self.reading = None  # while walking later code: the lanes it reads
        self.scope = self.scopes.module
        self.line = 0
        self.seen = []  # the states the current statement passed through (where an exception may leave it)
        # While walking a loop that is never left: [every state the walk passed
        # through in it], inside handlers too, where a handler's name is bound.
        self.anywhere = None
        out = self.block(tree.body, {MODULE: frozenset({UNBOUND})})
        self.stop(out.normal)
        self.stop(out.raised)
        root = self.root.node
        if self.root.kind == "function" and id(root) not in self.later_effects:
            # A def that holds the managed import is judged as called, though
            # the module's code never makes it (it stands where no path runs):
            # a template's code may be edited to reach it.
            self.later(root, None, lambda: self.def_body(root, self.root), self.root)

    def base_exception_bound(self):
        if self.binds_base_exception is None:
            self.binds_base_exception = binds_anywhere(self.tree, "BaseException")
        return self.binds_base_exception

    def stop(self, state, lanes=None):
        """The namespaces' code stops or waits at `state` (for `lanes`, else all)."""
        if state is None:
            return
        for key, facts in state.items():
            if not (isinstance(key, tuple) and len(key) == 3) or lanes is not None and key[1] not in lanes:
                continue
            kind, lane, code = key
            if kind == MADE:
                self.stops[(lane, code)] = self.stops.get((lane, code), frozenset()) | facts
            # A `del` in code that runs later runs here: it may delete the managed import.
            elif kind == DELETER_MADE and lane is self.root_lane and MANAGED in facts:
                self.del_managed |= self.deleter_lines[(lane, code)]

    # -- lanes

    def lane_of(self, scope):
        """The lane a binding in `scope` binds: MODULE, a class Scope, the
        root def's Scope, or None (another scope's)."""
        root = self.root
        if root.kind == "function":
            if scope is root and not (scope.declared_global or scope.declared_nonlocal):
                return root
            if scope.kind != "module" and scope.declared_nonlocal and self.scopes.free(scope.parent) == [("def", root)]:
                return root
        return self.scopes.store_lane(scope)

    def bind(self, state, lane, facts=frozenset({OWN}), deleting=False):
        """`deleting`: a `del` statement (a handler's name, unbound on the
        way out, is the handler's own binding)."""
        if state is None:
            return None
        if lane in state:
            current = state[lane]
            if lane is self.root_lane and deleting and MANAGED in current:
                self.del_managed.add(self.line)
            state = dict(state)
            new = after(current, facts)
            sticky = state.get((STICKY, lane))
            if sticky:
                new |= after(new, sticky)
            state[lane] = new
            for key in made_keys(state, lane):  # those paths stay such
                state[key] = new
        elif self.effects is not None and lane is not None:  # later code: at any time
            self.effects[lane] = self.effects.get(lane, frozenset()) | facts
            if deleting:
                self.effect_dels.setdefault(lane, set()).add(self.line)
        if facts & EMPTY:
            self.deleted.add(lane)
        return state

    def binding_facts(self, lane, target):
        """What an import binds into `lane`: the managed import where it
        binds what the managed import binds, in the root's lane."""
        return frozenset({MANAGED if lane is self.root_lane and target in self.scopes.managed_targets else OWN})

    def store(self, target, state, facts=None):
        """Binds (or evaluates the parts of) an assignment target; with
        `facts` GONE, deletes it."""
        if state is None:
            return None
        if isinstance(target, ast.Name):
            if target.id == self.name:
                lane = self.lane_of(self.scopes.of[id(target)])
                if lane is not None:
                    state = self.bind(state, lane) if facts is None else self.bind(state, lane, facts, True)
            return state
        if isinstance(target, (ast.Tuple, ast.List)):
            for element in target.elts:
                state = self.store(element, state, facts)
            return state
        if isinstance(target, ast.Starred):
            return self.store(target.value, state, facts)
        return self.ev_parts(target, state)  # an attribute's object, a subscript's value and index

    def store_here(self, name, state, facts=frozenset({OWN})):
        """A binding of `name` by a statement of the current scope (def, class, import, handler, capture)."""
        if name != self.name:
            return state
        lane = self.lane_of(self.scope)
        return self.bind(state, lane, facts) if lane is not None else state

    def delete(self, target, state):
        return self.store(target, state, GONE)

    def read(self, node, state, update=False):
        if state is None:
            return
        read = self.reads.get(id(node))
        if read is None:
            chain = self.scopes.chain(self.scopes.of[id(node)])
            read = self.reads[id(node)] = Read(node, self.line, chain)
        for item in read.chain:
            lane = MODULE if item == MODULE else item[1] if isinstance(item, tuple) else None
            if lane in state:
                read.now[lane] = read.now.get(lane, frozenset()) | state[lane]
            elif self.reading is not None and lane is not None:
                self.reading.add((lane, id(node)))
        if update:
            read.update = True
            read.store_lane = self.lane_of(self.scopes.of[id(node)])

    # -- expressions

    def ev(self, node, state):
        """Evaluates `node` from `state`: the state after it (a `:=` binds)."""
        if node is None or state is None:
            return state
        kind = type(node)
        if kind is ast.Name:
            if node.id == self.name and isinstance(node.ctx, ast.Load):
                self.read(node, state)
            return state
        if kind is ast.NamedExpr:
            state = self.store(node.target, self.ev(node.value, state))
            self.seen.append(state)
            return state
        if kind is ast.BoolOp:
            # Each value after the first may not run; a constant decides:
            # `False and x` never runs x, `True and x` always does.
            going_on = isinstance(node.op, ast.And)
            stops = []
            for index, value in enumerate(node.values):
                state = self.ev(value, state)
                truth = constant_truth(value)
                if index == len(node.values) - 1:
                    stops.append(state)
                elif truth is None:
                    stops.append(state)
                elif truth is not going_on:
                    stops.append(state)
                    break
            return join(*stops)
        if kind is ast.Compare:
            state = self.ev(node.comparators[0], self.ev(node.left, state))
            stops = [state]
            for value in node.comparators[1:]:
                state = self.ev(value, state)
                stops.append(state)
            return join(*stops)
        if kind is ast.IfExp:
            state = self.ev(node.test, state)
            truth = constant_truth(node.test)
            return join(self.ev(node.body, state) if truth is not False else None,
                        self.ev(node.orelse, state) if truth is not True else None)
        if kind is ast.Lambda:
            for default in [*node.args.defaults, *node.args.kw_defaults]:
                state = self.ev(default, state)
            return self.later(node, state, lambda: self.ev(node.body, {}), self.scopes.of_node[id(node)])
        if kind is ast.GeneratorExp:
            state = self.ev(node.generators[0].iter, state)
            return self.later(node, state, lambda: self.comprehension(node, {}), self.scopes.of_node[id(node)])
        if kind in (ast.ListComp, ast.SetComp, ast.DictComp):
            state = self.ev(node.generators[0].iter, state)
            saved, self.scope = self.scope, self.scopes.of_node[id(node)]
            state = self.comprehension(node, state)
            self.scope = saved
            return state
        if kind is ast.Dict:
            for key, value in zip(node.keys, node.values):
                state = self.ev(value, self.ev(key, state))
            return state
        if kind in (ast.Yield, ast.YieldFrom, ast.Await):
            state = self.ev_parts(node, state)
            self.stop(state)  # the def waits here: its later code may run
            return state
        return self.ev_parts(node, state)

    def ev_parts(self, node, state):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.expr):
                state = self.ev(child, state)
            elif isinstance(child, ast.keyword):
                state = self.ev(child.value, state)
        return state

    def comprehension(self, node, state):
        """A comprehension's body (its first iterable evaluated): any number of times."""
        generators = node.generators
        values = [node.key, node.value] if isinstance(node, ast.DictComp) else [node.elt]

        def level(index, state):
            if state is None:
                return None
            if index == len(generators):
                for value in values:
                    state = self.ev(value, state)
                return state
            generator = generators[index]
            if index:
                state = self.ev(generator.iter, state)
            head = state
            for _ in range(LOOP_PASSES):
                if generator.is_async:
                    self.stop(head)  # it waits for each item, and for the end
                inner = self.store(generator.target, head)
                stops = [head]
                for condition in generator.ifs:
                    inner = self.ev(condition, inner)
                    stops.append(inner)
                settled = join(head, level(index + 1, inner), *stops)
                if settled == head:
                    break
                head = settled
            return head

        return level(0, state)

    def later(self, node, state, walk, scope):
        """Code that runs later, defined here: walked once, for its reads and
        for what it does to lanes (at any time) from here on."""
        cached = self.later_effects.get(id(node))
        if cached is None:
            saved = self.effects, self.effect_dels, self.reading, self.scope, self.line, self.seen, self.anywhere
            self.effects, self.effect_dels, self.reading, self.scope, self.seen = {}, {}, set(), scope, []
            self.anywhere = None
            walk()
            cached = self.later_effects[id(node)] = (
                self.effects, {lane: frozenset(lines) for lane, lines in self.effect_dels.items()},
                frozenset(self.reading))
            self.effects, self.effect_dels, self.reading, self.scope, self.line, self.seen, self.anywhere = saved
        effects, dels, reads = cached
        if state is None:
            return state
        state = dict(state)
        for lane, read in reads:  # from here on, this code, which reads the lane later, exists
            if lane in state:
                state[(MADE, lane, id(node))] = state[lane]
                self.read_code[(read, lane)] = id(node)
            elif self.reading is not None:
                self.reading.add((lane, read))
        for lane, facts in effects.items():
            if lane not in state:
                if self.effects is not None:
                    self.effects[lane] = self.effects.get(lane, frozenset()) | facts
                    self.effect_dels.setdefault(lane, set()).update(dels.get(lane, ()))
                continue
            state[(STICKY, lane)] = state.get((STICKY, lane), frozenset()) | facts
            if lane in dels:  # it runs where the namespace's code stops or waits
                state[(DELETER, lane)] = state.get((DELETER, lane), frozenset()) | dels[lane]
                state[(DELETER_MADE, lane, id(node))] = state[lane]
                self.deleter_lines[(lane, id(node))] = self.deleter_lines.get((lane, id(node)), frozenset()) | dels[lane]
            state[lane] = state[lane] | after(state[lane], facts)
            for key in made_keys(state, lane):
                state[key] = state[key] | after(state[key], facts)
        return state

    def def_body(self, node, function):
        """A def's body. The root def's lane starts with its parameters and
        its code stops or waits at its end, its returns and what it raises
        explicitly (and wherever it waits)."""
        if function is not self.root:
            return self.block(node.body, {})
        parameter = any(argument.arg == self.name for argument in parameters_of(node.args))
        out = self.block(node.body, {function: frozenset({OWN if parameter else UNBOUND})})
        for state in (out.normal, out.ret, out.raised):
            self.stop(state)
        return out

    # -- statements

    def block(self, body, state):
        out = Out(normal=state, exc=state)
        for statement in body:
            if out.normal is None:
                break
            result = self.statement(statement, out.normal)
            out.jumps_from(result)
            out.normal = result.normal
            out.exc = join(out.exc, out.normal)
        return out

    def statement(self, statement, state):
        saved_line, saved_seen = self.line, self.seen
        self.line = statement.lineno
        self.seen = [state]
        method = getattr(self, "do_" + type(statement).__name__, None)
        if method is None:
            out = Out(normal=self.ev_parts(statement, state))
        else:
            out = method(statement, state)
        out.exc = join(out.exc, out.normal, *self.seen)
        if self.anywhere is not None:
            self.anywhere[0] = join(self.anywhere[0], out.exc)
        self.line, self.seen = saved_line, saved_seen
        return out

    def do_Expr(self, node, state):
        if is_marker(node):  # the import it stands for
            for local, target in marker_targets(node):
                state = self.store_here(local, state, self.binding_facts(self.lane_of(self.scope), target))
            return Out(normal=state)
        return Out(normal=self.ev(node.value, state))

    def do_Assign(self, node, state):
        state = self.ev(node.value, state)
        for target in node.targets:
            state = self.store(target, state)
        return Out(normal=state)

    def do_AugAssign(self, node, state):
        target = node.target
        if isinstance(target, ast.Name):
            if target.id == self.name:
                self.read(target, state, update=True)
            state = self.ev(node.value, state)
            return Out(normal=self.store(target, state))
        state = self.ev_parts(target, state)
        return Out(normal=self.ev(node.value, state))

    def do_AnnAssign(self, node, state):
        target = node.target
        if node.value is not None:
            state = self.store(target, self.ev(node.value, state))
        elif not isinstance(target, ast.Name):
            state = self.ev_parts(target, state)
        if not self.deferred and self.scope.kind in ("module", "class"):
            state = self.ev(node.annotation, state)  # evaluated only there; never in a def
        return Out(normal=state)

    def do_Delete(self, node, state):
        for target in node.targets:
            state = self.delete(target, state)
        return Out(normal=state)

    def do_Import(self, node, state):
        for local, target in import_targets(node):
            state = self.store_here(local, state, self.binding_facts(self.lane_of(self.scope), target))
        return Out(normal=state)

    def do_ImportFrom(self, node, state):
        for alias in node.names:
            if alias.name == "*":
                lane = self.lane_of(self.scope)
                if lane is not None and lane in state:  # it may bind the name
                    state = join(state, self.bind(state, lane))
        for local, target in import_targets(node):
            state = self.store_here(local, state, self.binding_facts(self.lane_of(self.scope), target))
        return Out(normal=state)

    def do_Global(self, node, state):
        return Out(normal=state)

    do_Nonlocal = do_Pass = do_Global

    def do_Return(self, node, state):
        return Out(ret=self.ev(node.value, state))

    def do_Raise(self, node, state):
        state = self.ev(node.cause, self.ev(node.exc, state))
        return Out(exc=state, raised=state)

    def do_Break(self, node, state):
        return Out(brk=state)

    def do_Continue(self, node, state):
        return Out(cont=state)

    def do_Assert(self, node, state):
        tested = self.ev(node.test, state)
        failed = self.ev(node.msg, tested)
        return Out(normal=join(state, tested), exc=failed, raised=failed)  # under -O it does not run

    def do_If(self, node, state):
        state = self.ev(node.test, state)
        truth = constant_truth(node.test)
        taken = self.block(node.body, state if truth is not False else None)
        other = self.block(node.orelse, state if truth is not True else None)
        out = Out(normal=join(taken.normal, other.normal))
        out.jumps_from(taken)
        out.jumps_from(other)
        return out

    def loop(self, entry, head_to_body, body, orelse, endless):
        """A loop: `head_to_body(head)` is (state where it ends by its test, state the body starts from)."""
        head = entry
        outer = self.anywhere
        if endless:
            self.anywhere = [None]
        for _ in range(LOOP_PASSES):
            leaves, starts = head_to_body(head)
            inner = self.block(body, starts)
            settled = join(entry, inner.normal, inner.cont)
            if settled == head:
                break
            head = settled
        if endless:
            within = self.anywhere[0]
            self.anywhere = outer
            if outer is not None:
                outer[0] = join(outer[0], within)
            if inner.brk is None:
                # Never left: later code may run from anywhere in it, in any
                # run, a handler's body too (with its name bound); the lanes
                # of class bodies made inside have ended there.
                self.stop(join(head, within), [lane for lane in head if lane == MODULE or isinstance(lane, Scope)])
        rest = self.block(orelse, None if endless else leaves)
        out = Out(normal=join(rest.normal, inner.brk), brk=rest.brk, cont=rest.cont,
                  ret=join(inner.ret, rest.ret), exc=join(inner.exc, rest.exc),
                  raised=join(inner.raised, rest.raised))
        return out

    def do_While(self, node, state):
        truth = constant_truth(node.test)

        def head(state):
            tested = self.ev(node.test, state)
            self.seen.append(tested)
            return tested, tested if truth is not False else None

        return self.loop(state, head, node.body, node.orelse, truth is True)

    def do_For(self, node, state):
        state = self.ev(node.iter, state)

        def head(state):
            return state, self.store(node.target, state)

        return self.loop(state, head, node.body, node.orelse, False)

    def do_AsyncFor(self, node, state):
        state = self.ev(node.iter, state)

        def head(state):
            self.stop(state)  # it waits for each item, and for the end
            return state, self.store(node.target, state)

        return self.loop(state, head, node.body, node.orelse, False)

    def do_Try(self, node, state):
        body = self.block(node.body, state)
        raised = body.exc
        catches_all = catches_everything(node.handlers, self.base_exception_bound)
        star = isinstance(node, ast.TryStar)
        handlers = []
        tried = raised  # where the next handler starts: the types before it did not match
        for handler in node.handlers:
            typed = self.ev(handler.type, tried)
            named = self.store_here(handler.name, typed) if handler.name else typed
            out = self.block(handler.body, named)
            if handler.name == self.name and named is not None:
                lane = self.lane_of(self.scope)
                if lane is not None:  # deleted on every way out
                    out.each(lambda state: self.bind(state, lane, GONE))
            out.exc = join(out.exc, typed)  # its type, evaluated before it binds its name
            handlers.append(out)
            # An `except*` handler's next one runs after it, wherever it went.
            tried = join(typed, out.exc, out.normal) if star else typed
        rest = self.block(node.orelse, body.normal)
        ways = Out(normal=join(rest.normal, *[out.normal for out in handlers]))
        ways.brk, ways.cont, ways.ret = body.brk, body.cont, body.ret
        ways.exc = None if catches_all else raised
        if not node.handlers:
            ways.raised = body.raised
        elif body.raised is not None and not catches_all:
            # What no handler matches leaves: from where it was raised, or
            # out of `except*` handlers once they all ran.
            ways.raised = tried if star else body.raised
        for out in [rest, *handlers]:
            ways.jumps_from(out)
        if not node.finalbody:
            return ways
        out = Out()
        for kind in Out.KINDS:  # the finally block, per way through it
            entry = getattr(ways, kind)
            if entry is None:
                continue
            final = self.block(node.finalbody, entry)
            setattr(out, kind, join(getattr(out, kind), final.normal))
            out.jumps_from(final)
        return out

    do_TryStar = do_Try

    def do_With(self, node, state):
        for item in node.items:
            state = self.ev(item.context_expr, state)
            if item.optional_vars is not None:
                state = self.store(item.optional_vars, state)
        body = self.block(node.body, state)
        out = Out(normal=join(body.normal, body.exc))  # its exception may be swallowed anywhere
        out.jumps_from(body)
        return out

    def do_AsyncWith(self, node, state):
        """As `with`, and it waits where it enters each manager and where it
        leaves them, by every way out of its body."""
        for item in node.items:
            state = self.ev(item.context_expr, state)
            self.stop(state)
            self.seen.append(state)
            if item.optional_vars is not None:
                state = self.store(item.optional_vars, state)
        body = self.block(node.body, state)
        for kind in Out.KINDS:
            self.stop(getattr(body, kind))
        out = Out(normal=join(body.normal, body.exc))
        out.jumps_from(body)
        return out

    def do_Match(self, node, state):
        state = self.ev(node.subject, state)
        tried = state  # a case starts where the ones before failed
        out = Out()
        for case in node.cases:
            captured = self.pattern(case.pattern, tried)
            guarded = self.ev(case.guard, captured)
            # A guard the compiler folds passes always or never: `case x if False:`
            # falls through as a failed pattern would, its captures bound.
            passes = True if case.guard is None else constant_truth(case.guard)
            body = self.block(case.body, guarded if passes is not False else None)
            out.normal = join(out.normal, body.normal)
            out.jumps_from(body)
            if irrefutable(case.pattern):
                # It binds its captures and always matches: only its guard failing goes on.
                tried = guarded if passes is not True else None
            else:
                # A failed pattern binds none of its captures; a failed guard leaves them bound.
                tried = join(tried, guarded if case.guard is not None and passes is not True else None)
        out.normal = join(out.normal, tried)
        return out

    def pattern(self, pattern, state):
        for inner in ast.walk(pattern):
            if isinstance(inner, ast.MatchValue):
                state = self.ev(inner.value, state)
            elif isinstance(inner, ast.MatchClass):
                state = self.ev(inner.cls, state)
            elif isinstance(inner, ast.MatchMapping):
                for key in inner.keys:
                    state = self.ev(key, state)
        for inner in ast.walk(pattern):
            for captured in (getattr(inner, "name", None), getattr(inner, "rest", None)):
                if isinstance(captured, str):
                    state = self.store_here(captured, state)
        return state

    def evaluated_annotations(self, node):
        return [] if self.deferred else annotations_of(node)

    def lazy(self, node, state):
        """A type-parameter bound or default, or an alias value: later."""
        return self.later(node, state, lambda: self.ev(node, {}), self.scopes.lazy_of[id(node)])

    def type_params(self, params, state):
        for param in params:
            for lazy in (getattr(param, "bound", None), getattr(param, "default_value", None)):
                if lazy is not None:
                    state = self.lazy(lazy, state)
        return state

    def do_FunctionDef(self, node, state):
        for decorator in node.decorator_list:
            state = self.ev(decorator, state)
        for default in [*node.args.defaults, *node.args.kw_defaults]:
            state = self.ev(default, state)
        saved = self.scope
        if node.type_params:
            self.scope = self.scopes.annotation_of[id(node)]
            state = self.type_params(node.type_params, state)
        for annotation in self.evaluated_annotations(node):  # at once, in the annotation scope of a generic def
            state = self.ev(annotation, state)
        self.scope = saved
        function = self.scopes.of_node[id(node)]
        state = self.later(node, state, lambda: self.def_body(node, function), function)
        return Out(normal=self.store_here(node.name, state))

    do_AsyncFunctionDef = do_FunctionDef

    def do_ClassDef(self, node, state):
        for decorator in node.decorator_list:
            state = self.ev(decorator, state)
        saved = self.scope
        if node.type_params:
            self.scope = self.scopes.annotation_of[id(node)]
            state = self.type_params(node.type_params, state)
        for base in [*node.bases, *node.keywords]:
            state = self.ev(base if isinstance(base, ast.expr) else base.value, state)
        klass = self.scopes.of_node[id(node)]
        self.scope = klass
        if state is not None and klass.binds:
            state = dict(state)
            state[klass] = frozenset({PRESET if self.name in class_presets(node) else UNBOUND})
        body = self.block(node.body, state)
        self.scope = saved
        self.stop(body.normal, [klass])  # the body's code ends, or an exception leaves it
        self.stop(body.raised, [klass])

        def closed(state):
            return {lane: facts for lane, facts in state.items() if lane is not klass and lane not in made_keys(state, klass)}

        body.each(closed)
        out = Out(normal=self.store_here(node.name, body.normal), exc=body.exc, raised=body.raised)
        return out

    def do_TypeAlias(self, node, state):
        saved = self.scope
        if node.type_params:
            self.scope = self.scopes.annotation_of[id(node)]
            state = self.type_params(node.type_params, state)
        self.scope = saved
        state = self.lazy(node.value, state)
        return Out(normal=self.store(node.name, state))

    # -- what reads find

    def finds(self, read):
        """What `read` may find: ("own", lane) (a lane's own binding, or a
        def's: a Scope), ("managed", root lane), ("preset", lane),
        ("deleted", lane) (a class's lane that its code deleted, beside
        what lies behind it), behind the root "fallback" (a builtin, or what
        the module holds before it runs) or "nameerror", or (AFTER, either)
        where the managed import ran before; and the lanes it passed over
        empty."""
        found, passed = set(), set()
        for item in read.chain:
            if item != MODULE and item[0] == "def" and item[1] is not self.root_lane:
                found.add((OWN, item[1]))
                return found, passed
            lane = MODULE if item == MODULE else item[1]
            if lane is MODULE or lane.binds:
                facts = read.now.get(lane)
                if facts is None:  # code that runs later: what the namespace holds where its code stops or waits
                    facts = self.stops.get((lane, self.read_code.get((id(read.node), lane))), frozenset())
                    if lane in self.deleted:
                        facts = facts | after(facts, GONE)
                if not facts:
                    return found, passed
            else:
                facts = frozenset({PRESET if self.name in class_presets(lane.node) else UNBOUND})
            for fact in facts:
                if fact in OWNS:
                    found.add((OWN, lane))
                elif fact in (PRESET, MANAGED):
                    found.add((fact, lane))
                elif fact in (DELETED, DELETED_M) and lane is not MODULE and lane.kind == "class":
                    found.add((DELETED, lane))
            empty = facts & EMPTY
            if not empty:
                return found, passed
            passed.add(lane)
            if lane is MODULE or lane.kind == "function":  # nothing lies behind a def's local
                behind = "fallback" if lane is MODULE and has_fallback(self.name) else "nameerror"
                if empty - AFTER_MANAGED:
                    found.add(behind)
                if empty & AFTER_MANAGED:
                    found.add((AFTER, behind))
                return found, passed
        return found, passed

    def later_read(self, read):
        lane = self.root_lane
        return any(item == lane or isinstance(item, tuple) and item[1] is lane for item in read.chain) and \
            lane not in read.now


def has_fallback(name):
    return name in MODULE_PRESETS or hasattr(builtins, name)


# ---------------------------------------------------------------- verdicts


# The refusals of a read that no spelling keeps; a read may meet the
# conditions of more than one text, and any of them refuses it.
READ_KINDS = ("builtin", "later", "class-read", "managed-or-own", "update-managed")


class Judge:
    """The verdicts on one template's reads of `name`. The root is the
    scope of the first marker that binds the name (`root_line`, the line of
    the def or class that holds it where the caller knows it, is not needed),
    or the `root_index`-th scope that holds one: code where markers stand in
    several scopes (a composition of several templates) has a judge for each,
    as hygiene decides each scope on its own."""

    def __init__(self, template, name, root_line=None, root_index=0, tree=None):
        tree = tree or ast.parse(template)
        self.tree, self.name = tree, name
        self.flow = Flow(tree, name, root_index)
        self.root = self.flow.root_lane  # MODULE, or the def's or class's Scope
        self.root_scope = self.flow.root
        markers = [marker for marker, scope in self.flow.scopes.markers if scope is self.root_scope]
        self.marker_line = markers[0].lineno if markers else None

    def moves(self):
        """Whether the root's own bindings move: a module or def that holds
        the managed import and binds the name itself."""
        return self.marker_line is not None and self.root_scope.kind in ("module", "function") and \
            self.root_scope.collides

    def class_binds(self):
        """Whether the root is a class body that binds the name itself: no composition keeps it."""
        return self.marker_line is not None and self.root_scope.kind == "class" and self.root_scope.collides

    def keeps(self, read):
        """(found, the spellings that keep the read on every path)."""
        found, _ = self.flow.finds(read)
        found = {token for token in found if not (isinstance(token, tuple) and token[0] == DELETED)}
        root = self.root
        alias = found <= {(OWN, root), "nameerror", (AFTER, "nameerror")}
        name = all(token in ("fallback", "nameerror", (MANAGED, root)) or
                   isinstance(token, tuple) and token[0] != AFTER and token[1] is not root for token in found)
        return found, {spelling for spelling, ok in (("name", name), ("alias", alias)) if ok}

    def verdict(self, read):
        """(spelling, refusal kind or None, why): the spelling that keeps
        the read ("name" where it stays, "alias" where it moves, None where
        it must be refused)."""
        if not self.moves():
            return "name", None, "the root's own code binds nothing of the name: nothing moves"
        found, spellings = self.keeps(read)
        if not found:
            return "name", None, "never runs"
        if read.update and read.store_lane is self.root:
            # `name op= value` reads, then binds the root's own binding: the read moves with it.
            if "alias" in spellings:
                return "alias", None, "the update reads and binds the root's own binding"
            kind = "update-managed" if (MANAGED, self.root) in found else self.refusal_kind(read, found)
            return None, kind, f"the update may find {describe(found)}"
        if "name" in spellings:
            return "name", None, "finds " + describe(found)
        if "alias" in spellings:
            return "alias", None, "finds the root's own binding (or nothing)"
        return None, self.refusal_kind(read, found), f"may find {describe(found)}"

    def refusal_kind(self, read, found):
        if (MANAGED, self.root) in found and (OWN, self.root) in found:
            return "managed-or-own"
        if any(isinstance(token, tuple) and token[0] != AFTER and token[1] not in (MODULE, self.root) and
               token[1].kind == "class" for token in found):
            return "class-read"
        return "later" if self.flow.later_read(read) else "builtin"

    def reads(self):
        return list(self.flow.reads.values())

    def some_read_stays(self):
        """Whether a read of the root's binding by Python's scopes keeps the
        name (it finds the managed import, or nothing but what lies behind)."""
        if not self.moves():
            return False
        root = self.root
        return any(self.verdict(read)[0] == "name" and any(
            item == root or isinstance(item, tuple) and item[1] is root for item in read.chain)
            for read in self.reads())

    def spellings_by_position(self):
        """(line, column) of each `Name` of the name -> the spellings that
        keep it: a read's (every spelling where it must be refused), a
        binding or deletion of the root's own's the alias, another's the
        name; none where the judge did not reach it."""
        found = {}
        for read in self.reads():
            spelling, kind, _ = self.verdict(read)
            node = read.node
            found[(node.lineno, node.col_offset)] = {"name", "alias"} if spelling is None else \
                self.keeps(read)[1] if spelling == "name" and self.moves() else {spelling}
        scopes = self.flow.scopes
        for node in ast.walk(self.tree):
            if isinstance(node, ast.Name) and node.id == self.name and not isinstance(node.ctx, ast.Load) and \
                    id(node) in scopes.of:
                lane = self.flow.lane_of(scopes.of[id(node)])
                found[(node.lineno, node.col_offset)] = {"alias"} if self.moves() and lane is self.root else {"name"}
        return found

    def needing_refusal(self):
        """(line, kind, why) of every read that no spelling keeps, every
        `del` that may delete the managed import, and a class body that
        binds the name beside its managed import."""
        found = []
        if self.class_binds():
            found.append((self.marker_line, "class-binds", "a class body binds the name beside its managed import"))
        elif self.moves():
            found += [(line, "del-managed", "may delete the managed import") for line in self.flow.del_managed]
        for read in self.reads():
            spelling, kind, why = self.verdict(read)
            if spelling is None:
                found.append((read.line, kind, why))
        return sorted(found)

    def justifies_spelled(self, line):
        """(justified, why) for a refusal of a managed import at `line` of
        a name Python uses by its spelling in the root's namespace."""
        root = self.root_scope
        if self.name not in SPELLED.get(root.kind, ()):
            return False, f"Python uses no `{self.name}` of a {root.kind} by its spelling"
        if not root.collides:
            return False, "the root's own code binds nothing of the name"
        owner = self.tree if root.kind == "module" else root.node
        if not any(is_marker(statement) and statement.lineno == line for statement in statements_of(owner.body)):
            return False, f"no managed import of the root's at line {line}"
        return True, f"Python uses `{self.name}` by its spelling, and the root's own code binds it"

    def justifies(self, kind, line):
        """(justified, why) for a refusal of `kind` naming `line`."""
        if self.class_binds():
            return True, "the class body binds the name beside its managed import: refused, whatever the text"
        if kind == "class-binds":
            if self.class_binds():
                return True, "the class body binds the name beside its managed import"
            return False, "judge: the root is no class body that binds the name"
        if kind == "del-managed":
            if self.moves() and line in self.flow.del_managed:
                return True, "the lane may hold the managed import there"
            return False, f"judge: no `del` at line {line} may delete the managed import"
        at_line = [read for read in self.reads() if line in read_lines(read)]
        verdicts = [(read, self.verdict(read)) for read in at_line]
        for same in (True, False):
            for _, verdict in verdicts:
                if verdict[1] == kind or not same and verdict[1] in READ_KINDS and kind in READ_KINDS:
                    return True, verdict[2] + ("" if same else f" (the judge's kind: {verdict[1]})")
        if not verdicts:
            return False, f"judge: no read of `{self.name}` at line {line}"
        shown = "; ".join(f"{verdict[0] or 'refuse ' + verdict[1]} ({verdict[2]})" for _, verdict in verdicts)
        return False, f"judge: reads at line {line}: {shown}"


def declaring_holders(tree, name):
    """The lines of the `global` or `nonlocal` declarations of `name` in defs
    and classes whose own code holds a marker binding it: each such managed
    import must be refused (it would bind another scope's name)."""
    lines = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            own = list(statements_of(node.body))
            if any(is_marker(statement) and any(local == name for local, _ in marker_targets(statement))
                   for statement in own):
                lines += [statement.lineno for statement in own
                          if isinstance(statement, (ast.Global, ast.Nonlocal)) and name in statement.names]
    return lines


def judges(template, name):
    """A judge for each scope of `template` that holds a marker binding `name` (one where none does)."""
    tree = ast.parse(template)
    first = Judge(template, name, tree=tree)
    return [first] + [Judge(template, name, root_index=index, tree=tree)
                      for index in range(1, len(first.flow.scopes.marker_scopes()))]


def root_node(tree, line):
    """The def or class at `line`: at the module's level, or a method."""
    scopes = (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)
    candidates = [*tree.body, *(inner for node in tree.body if isinstance(node, ast.ClassDef) for inner in node.body)]
    return next(node for node in candidates if isinstance(node, scopes) and node.lineno == line)


def read_lines(read):
    return {read.line, read.node.lineno}


def describe(found):
    words = []
    for token in sorted(found, key=str):
        if isinstance(token, tuple):
            fact, lane = token
            if fact == AFTER:
                words.append(f"{lane} after the managed import")
                continue
            owner = "the module" if lane is MODULE else f"{'class' if lane.kind == 'class' else lane.kind} " + \
                getattr(lane.node, "name", f"at line {getattr(lane.node, 'lineno', '?')}")
            words.append(f"{owner}'s {fact}")
        else:
            words.append(token)
    return ", ".join(words)
