// Which reads of some names in a module's code find the module's own
// binding of them, as Python's compiler resolves names: hygiene's reading of
// the code (hygiene_walk.h) and its scope table, so that a pass that puts
// something in the place of a module name decides where by the same rules
// as hygiene (`:=` in every position, comprehensions, class scopes,
// annotation scopes, type parameters), and never by a list of its own.
//
// A reading follows no flow, only scopes, and costs what the code it reads
// holds. The module is read statement by statement of its own list, each
// for the names that it may bind or declare (an identifier of theirs stands
// elsewhere than as a loaded name, or in a managed import marker): a read
// of any other name finds the module's binding wherever it stands, unless a
// class around it mangles it.
//
// Names are compared byte for byte: an identifier with the marker suffix
// ("__velmora_arg__") is another name, and so, inside a class, is a private
// name, which the class mangles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "materialize_ir/passes/hygiene/hygiene_record.h"
#include "materialize_ir/passes/hygiene/names_of_interest.h"
#include "materialize_ir/passes/name_ids.h"
#include "pyparse/syntax_tree.h"

namespace velmora::hygiene {

// One reading of the module's code for some names (no two alike).
class ScopeReading {
 public:
  ScopeReading(pyparse::Seq<pyparse::Stmt*>& module, std::span<const std::string_view> names);
  ScopeReading(const ScopeReading&) = delete;
  ScopeReading& operator=(const ScopeReading&) = delete;

  // The scope where `node`, a Name that loads names[name], is read; kOutside
  // for one the reading did not see as that name (a private name in a class,
  // a managed import marker's keywords, an expression inserted since).
  std::int32_t scope_of(const pyparse::Expr* node, std::size_t name) const;

  // Whether names[name] read in `scope` finds the module's binding: no scope
  // on the way binds it, nor mangles it. A def or class that binds the
  // module's name through `global` counts as binding it, for all the code
  // inside it: it reads what it assigned.
  bool finds_module(std::int32_t scope, std::size_t name) const;

 private:
  struct Read {
    const pyparse::Expr* node;
    std::int32_t scope;
    std::uint32_t name;  // of interest
    bool operator<(const Read& other) const { return node < other.node; }
  };

  // The names of interest: each name, and each with the marker suffix (kept
  // in `text`), longest first, so that hygiene's lookup, which takes a
  // suffixed identifier for its stem unless the suffixed spelling comes
  // first, finds every identifier as it is spelled.
  static std::vector<std::string_view> spellings(std::span<const std::string_view> names, std::string& text);

  std::string suffixed_;
  std::vector<std::string_view> spelled_;
  NamesOfInterest interest_;
  std::vector<std::uint32_t> interest_of_;  // per name
  HygieneRecord record_;
  std::vector<Read> reads_;  // by node
};

// The reads of the module's code, asked statement by statement of its own
// list: what a read in one of them finds depends on that statement alone
// (the module's other code binds only the module's names), and each is read
// only once a read of a name in a scope nested in it is asked about.
class ModuleReads {
 public:
  static constexpr std::int32_t kNoScope = kOutside;
  static constexpr std::int32_t kModule = 0;  // the scope of the module's own code

  // `names`: no two alike; `ids` gives each one's index.
  ModuleReads(std::span<const std::string_view> names, const NameIds& ids)
      : names_(names), ids_(ids), index_of_(names.size(), kNone) {}
  ModuleReads(const ModuleReads&) = delete;
  ModuleReads& operator=(const ModuleReads&) = delete;

  // Where names[read] is read for, names[also] is read for too.
  void imply(std::uint32_t read, std::uint32_t also) { implied_.emplace_back(read, also); }

  // The module's statement in `*slot` is the one asked about from now on.
  // It must not change until the answers are taken but by inserted
  // expressions that bind nothing and open no scope, whose names stand in
  // the scope of their place; or, before its first answer, in the module's
  // own code.
  void begin_statement(pyparse::Stmt** slot);

  // Whether names[name] is read for in the statement: it may be bound or
  // declared there. Else its every read there finds the module's binding,
  // but where a class mangles it.
  bool contested(std::size_t name) {
    if (!read_) read_statement();
    return index_of_[name] != kNone;
  }
  // For a contested name, as ScopeReading's.
  std::int32_t scope_of(const pyparse::Expr* node, std::size_t name) const {
    return reading_->scope_of(node, index_of_[name]);
  }
  bool finds_module(std::int32_t scope, std::size_t name) const {
    return scope == kModule || reading_->finds_module(scope, index_of_[name]);
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint32_t kContested = UINT32_MAX - 1;  // until read for

  void read_statement();
  void contest(std::uint32_t name);

  std::span<const std::string_view> names_;
  const NameIds& ids_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> implied_;  // sorted once a statement is read
  bool implied_sorted_ = false;
  pyparse::Stmt** statement_ = nullptr;
  bool read_ = true;
  std::vector<std::uint32_t> index_of_;         // per name: in the reading; kNone: not read for
  std::vector<std::uint32_t> contested_;        // the names of the statement read for
  std::vector<std::string_view> contested_names_;
  std::unique_ptr<ScopeReading> reading_;
};

}  // namespace velmora::hygiene
