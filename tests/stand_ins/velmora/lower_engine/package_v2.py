"""Test stand-in for the toolkit's package v2 builder module.

`LowerTemplatePackageV2` records its constructor keywords and every `add_*`
call (method name and keywords, in the order passed). A test may set `HOOK`
to a callable `hook(builder, method, keywords)`, called after each record,
to raise or to call back into the engine; its result is the method's result.
"""

HOOK = None

ROW_METHODS = (
    "add_locator",
    "add_record",
    "add_scope",
    "add_marker",
    "add_pyimport_marker",
    "add_comment_marker",
    "add_ref_marker",
    "add_unroll_marker",
)


class LowerTemplatePackageV2:
    def __init__(self, **header):
        self.header = header
        self.calls = []
        if HOOK is not None:
            HOOK(self, "__init__", header)

    def _record(self, method, keywords):
        self.calls.append((method, keywords))
        if HOOK is not None:
            return HOOK(self, method, keywords)
        return NotImplemented  # whatever a method returns is ignored


def _row_method(name):
    def method(self, **keywords):
        return self._record(name, keywords)

    method.__name__ = name
    return method


for _name in ROW_METHODS:
    setattr(LowerTemplatePackageV2, _name, _row_method(_name))
