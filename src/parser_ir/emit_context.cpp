/*
 * Holds the state of one conversion. The constructor indexes line starts and interns the four
 * location attribute names. Emitters then build nodes through construct_node, set positions
 * through set_node_location, and collect list fields through ListBuilder on the shared pending_
 * stack. Class objects, ints from 257 to 2^20 - 1 and identifier strs are cached for the
 * conversion's lifetime and released in the destructor. The clock is read only when timing was
 * requested.
 */
#include "parser_ir/emit_context.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace velmora::parser_ir {

// CLOCK_MONOTONIC ignores wall-clock changes, so the difference of two readings is elapsed time.
std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

namespace {

// Room left below the deepest conversion frame for the interpreter calls made
// from there (node constructors, allocations, a garbage collection run).
constexpr std::size_t kStackReserve = 256 * 1024;

// Ints above the interpreter's own shared range are made once per conversion.
constexpr std::uint64_t kInterpreterSmallInt = 256;
// Caps the int cache at 2^20 slots; values at or above the cap are made fresh on every call.
constexpr std::size_t kMaxIntCache = std::size_t(1) << 20;

// A conversion is one call from Python: the stack's limits are read again.
pyparse::StackLimit conversion_stack_limit() {
  pyparse::StackLimit::refresh_current_thread();
  return pyparse::StackLimit::for_current_thread(kStackReserve);
}

}  // namespace

AstEmitContext::AstEmitContext(PyRef ast_module, std::string_view source, bool locations_enabled,
                               bool timed)
    : ast_module_(std::move(ast_module)),
      locations_enabled_(locations_enabled),
      timed_(timed),
      stack_limit_(conversion_stack_limit()) {
  line_starts_.push_back(0);
  const char* begin = source.data();
  const char* end = begin + source.size();
  for (const char* p = begin; p < end;) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
    if (!lf) break;
    line_starts_.push_back(static_cast<std::uint32_t>(lf + 1 - begin));
    p = lf + 1;
  }
  if (locations_enabled_) {
    static constexpr const char* kNames[4] = {"lineno", "col_offset", "end_lineno",
                                              "end_col_offset"};
    for (std::size_t i = 0; i < 4; ++i) {
      location_names_[i] = PyUnicode_InternFromString(kNames[i]);
      // The destructor does not run when a constructor throws, so the names interned so far are
      // released here.
      if (!location_names_[i]) {
        for (std::size_t k = 0; k < i; ++k) Py_DECREF(location_names_[k]);
        throw PythonError();
      }
    }
  }
}

AstEmitContext::~AstEmitContext() {
  for (PyObject* p : pending_) Py_XDECREF(p);
  for (PyObject* p : classes_) Py_XDECREF(p);
  for (PyObject* p : location_names_) Py_XDECREF(p);
  for (PyObject* p : int_cache_) Py_XDECREF(p);
}

void AstEmitContext::raise_too_deep() {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded during ast construction");
  throw PythonError();
}

PyObject* AstEmitContext::ast_class(AstClass cls) {
  // Filled on first use; classes_ owns the reference and the destructor drops it.
  PyObject*& slot = classes_[std::size_t(cls)];
  if (!slot) {
    slot = PyObject_GetAttrString(ast_module_.get(), ast_class_name(cls));
    if (!slot) throw PythonError();
  }
  return slot;
}

PyRef AstEmitContext::construct_node(AstClass cls, PyRef* fields, std::size_t count) {
  std::uint64_t start = timed_ ? monotonic_ns() : 0;
  PyObject* type = classes_[std::size_t(cls)];
  if (!type) type = ast_class(cls);  // on failure the callers' references release the fields
  // The argument array holds eight entries, so count must be at most 8.
  PyObject* argv[8];
  for (std::size_t i = 0; i < count; ++i) argv[i] = fields[i].get();
  PyObject* node = PyObject_Vectorcall(type, argv, count, nullptr);
  // Vectorcall does not take over the arguments, so the fields are dropped here whether the call
  // succeeded or not.
  for (std::size_t i = 0; i < count; ++i) fields[i].reset();
  if (!node) throw PythonError();
  ++stats.nodes_constructed;
  if (timed_) stats.constructor_ns += monotonic_ns() - start;
  return PyRef::steal(node);
}

std::size_t AstEmitContext::line_index(std::uint32_t offset) {
  // Nodes arrive mostly in source order: try the line of the previous lookup first.
  const std::size_t n = line_starts_.size();
  std::size_t i = last_line_;
  // Fast path: the offset still lies in the line found last time.
  if (line_starts_[i] <= offset && (i + 1 == n || offset < line_starts_[i + 1])) return i;
  // Because line_starts_[0] is 0, lo always satisfies the invariant. For starts 0, 2, 5 and offset
  // 3, the search narrows to lo 1.
  std::size_t lo = 0, hi = n;  // last entry <= offset lies in [lo, hi)
  while (hi - lo > 1) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (line_starts_[mid] <= offset) lo = mid; else hi = mid;
  }
  last_line_ = lo;
  return lo;
}

PyRef AstEmitContext::unsigned_int(std::uint64_t value) {
  // The interpreter shares small ints itself; larger line numbers and columns
  // repeat across the nodes of one module.
  if (value <= kInterpreterSmallInt || value >= kMaxIntCache) {
    return binding::checked(PyLong_FromUnsignedLongLong(value));
  }
  // Doubles from at least 1024 until value fits: 5000 into a 1024-slot cache gives 2048, 4096,
  // then 8192. Since value is below the cap, the capped size still exceeds it.
  if (value >= int_cache_.size()) {
    std::size_t size = std::max<std::size_t>(int_cache_.size() * 2, 1024);
    while (size <= value) size *= 2;
    int_cache_.resize(std::min(size, kMaxIntCache), nullptr);
  }
  PyObject*& slot = int_cache_[value];
  if (!slot) {
    slot = PyLong_FromUnsignedLongLong(value);
    if (!slot) throw PythonError();
  }
  // The cache keeps its own reference and the caller receives another.
  return PyRef::borrow(slot);
}

PyRef AstEmitContext::signed_int(std::int64_t value) {
  // Negative values bypass the cache, which is indexed by value.
  if (value >= 0) return unsigned_int(std::uint64_t(value));
  return binding::checked(PyLong_FromLongLong(value));
}

void AstEmitContext::set_node_location(PyObject* node, pyparse::ByteRange range) {
  if (!locations_enabled_) return;
  std::uint64_t start = timed_ ? monotonic_ns() : 0;
  std::size_t i = line_index(range.start);
  std::size_t j = line_index(range.end);
  std::uint32_t col = range.start >= line_starts_[i] ? range.start - line_starts_[i] : 0;
  std::uint32_t end_col = range.end >= line_starts_[j] ? range.end - line_starts_[j] : 0;
  // Lines are 1-based and columns are byte offsets from the line start. Byte 3 of "a\nbc\n" gives
  // lineno 2 and col_offset 1.
  const std::uint64_t values[4] = {i + 1, col, j + 1, end_col};
  for (std::size_t k = 0; k < 4; ++k) {
    PyRef value = unsigned_int(values[k]);
    if (PyObject_SetAttr(node, location_names_[k], value.get()) < 0) throw PythonError();
  }
  stats.location_fields += 4;
  if (timed_) stats.location_population_ns += monotonic_ns() - start;
}

PyRef AstEmitContext::identifier(pyparse::Text text) { return identifiers_.str(text); }

PyRef AstEmitContext::optional_identifier(const pyparse::OptText& text) {
  if (!text) return PyRef::borrow(Py_None);
  return identifier(*text);
}

AstEmitContext::ListBuilder::ListBuilder(AstEmitContext& ctx, std::size_t expected)
    : ctx_(ctx), mark_(ctx.pending_.size()) {
  // Each builder owns the pending entries from mark_ upward. A nested builder pushes above them
  // and removes its own entries before the outer one continues.
  ctx_.pending_.reserve(mark_ + expected);
}

AstEmitContext::ListBuilder::~ListBuilder() {
  if (finished_) return;
  auto& pending = ctx_.pending_;
  // Runs when an element's conversion throws: it releases the references collected so far and
  // shrinks the stack back to mark_.
  for (std::size_t i = mark_; i < pending.size(); ++i) Py_XDECREF(pending[i]);
  pending.resize(mark_);
}

void AstEmitContext::ListBuilder::push(PyRef item) {
  ctx_.pending_.push_back(nullptr);  // may throw; `item` still owns its reference
  ctx_.pending_.back() = item.release();
}

PyRef AstEmitContext::ListBuilder::finish() {
  std::uint64_t start = ctx_.timed_ ? monotonic_ns() : 0;
  auto& pending = ctx_.pending_;
  const std::size_t count = pending.size() - mark_;
  PyObject* list = PyList_New(Py_ssize_t(count));
  if (!list) throw PythonError();  // the destructor releases the elements
  for (std::size_t i = 0; i < count; ++i) {
    PyList_SetItem(list, Py_ssize_t(i), pending[mark_ + i]);  // steals; cannot fail here
  }
  // The list now owns these references, so the slots are truncated without a decref to avoid
  // releasing them twice.
  pending.resize(mark_);
  finished_ = true;
  // Each finished list counts once in required_default_fields.
  ++ctx_.stats.required_default_fields;
  if (ctx_.timed_) ctx_.stats.required_default_field_population_ns += monotonic_ns() - start;
  return PyRef::steal(list);
}

}  // namespace velmora::parser_ir
