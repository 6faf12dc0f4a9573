// Compiled as C++17 with the rest of the engine (WABT's headers).
#include "sandbox/wasm_module_check.h"

#include <string>
#include <vector>

#include <wabt/binary-reader-nop.h>
#include <wabt/token.h>

namespace qm::sandbox {
namespace {

using wabt::Index;
using wabt::Offset;
using wabt::Result;
using wabt::Type;

// Counts the labels open in the expression being read: the expression's own
// one and every block, loop, if and try inside it.
class StructureCheck : public wabt::BinaryReaderNop {
 public:
  explicit StructureCheck(wabt::Errors* errors) : errors_(errors) {}

  bool OnError(const wabt::Error& error) override {
    // After a fault of ours the reader only adds "<callback> callback failed".
    if (!faulted_) errors_->push_back(error);
    return true;
  }

  Result BeginGlobalInitExpr(Index index) override { return begin("global", index, "initializer"); }
  Result EndGlobalInitExpr(Index) override { return end(); }
  Result BeginDataSegmentInitExpr(Index index) override { return begin("data segment", index, "offset"); }
  Result EndDataSegmentInitExpr(Index) override { return end(); }
  Result BeginElemSegmentInitExpr(Index index) override { return begin("element segment", index, "offset"); }
  Result EndElemSegmentInitExpr(Index) override { return end(); }
  Result BeginFunctionBody(Index index, Offset) override { return begin("function", index, "body"); }
  Result EndFunctionBody(Index) override { return end(); }

  Result OnOpcode(wabt::Opcode) override {
    if (open_ && depth_ == 0) return fault(what_ + " continues past its end marker");
    return Result::Ok;
  }
  Result OnBlockExpr(Type) override { return open_label(); }
  Result OnLoopExpr(Type) override { return open_label(); }
  Result OnIfExpr(Type) override { return open_label(); }
  Result OnTryExpr(Type) override { return open_label(); }
  Result OnEndExpr() override { return close_label(); }
  // `delegate` closes its try block in place of an end.
  Result OnDelegateExpr(Index) override { return close_label(); }

 private:
  Result begin(const char* kind, Index index, const char* part) {
    what_ = std::string(kind) + " " + std::to_string(index) + " " + part;
    open_ = true;
    depth_ = 1;
    return Result::Ok;
  }

  Result end() {
    const Index left = depth_;
    open_ = false;
    depth_ = 0;
    if (left == 1) return fault(what_ + " lacks its end marker");
    if (left > 1) return fault(what_ + " ends inside an unclosed block");
    return Result::Ok;
  }

  Result open_label() {
    if (open_) ++depth_;
    return Result::Ok;
  }

  Result close_label() {
    // A close at depth 0 was refused by OnOpcode already.
    if (open_ && depth_ > 0) --depth_;
    return Result::Ok;
  }

  Result fault(const std::string& message) {
    errors_->emplace_back(wabt::ErrorLevel::Error, wabt::Location(state ? state->offset : 0), message);
    faulted_ = true;
    return Result::Error;
  }

  wabt::Errors* errors_;
  std::string what_;
  bool open_ = false;
  Index depth_ = 0;
  bool faulted_ = false;
};

}  // namespace

wabt::Result check_binary_structure(const void* data, std::size_t size, const wabt::ReadBinaryOptions& options,
                                    wabt::Errors* errors) {
  StructureCheck check(errors);
  return wabt::ReadBinary(data, size, &check, options);
}

namespace {

using wabt::TokenType;

// A recursive-descent reader of one `elem` group over the module's tokens.
class ElemGroupReader {
 public:
  explicit ElemGroupReader(const std::vector<wabt::Token>& tokens) : tokens_(tokens) {}

  // `at` is just past the `elem` keyword; answers whether the group up to its
  // closing parenthesis has a well-formed shape, and where it went wrong if
  // not. An `elem` group inside a `table` group (`inline`) is a bare list.
  bool read(std::size_t at, bool inline_list, std::size_t* fault) {
    pos_ = at;
    const bool ok = inline_list ? list() : group();
    *fault = pos_;
    return ok;
  }

 private:
  TokenType type(std::size_t ahead = 0) const {
    const std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i].token_type() : TokenType::Eof;
  }
  bool take(TokenType t) {
    if (type() != t) return false;
    ++pos_;
    return true;
  }
  bool index() { return take(TokenType::Var) || take(TokenType::Nat); }
  bool literal() { return take(TokenType::Nat) || take(TokenType::Int) || take(TokenType::Float); }

  // One constant instruction, bare: i32.const 0, global.get $g, ref.null func, ref.func $f.
  bool constant() {
    if (take(TokenType::Const)) return literal();
    if (take(TokenType::GlobalGet) || take(TokenType::RefFunc)) return index();
    if (take(TokenType::RefNull)) return take(TokenType::Func) || take(TokenType::Extern);
    return false;
  }
  bool starts_constant(std::size_t ahead) const {
    const TokenType t = type(ahead);
    return t == TokenType::Const || t == TokenType::GlobalGet || t == TokenType::RefFunc || t == TokenType::RefNull;
  }
  bool folded_constant() { return take(TokenType::Lpar) && constant() && take(TokenType::Rpar); }
  bool constant_either() { return type() == TokenType::Lpar ? folded_constant() : constant(); }

  // (item <constant>), (item (<constant>)) or (<constant>).
  bool element() {
    if (type() == TokenType::Lpar && type(1) == TokenType::Item) {
      pos_ += 2;
      return constant_either() && take(TokenType::Rpar);
    }
    return folded_constant();
  }
  bool elements() {
    while (type() == TokenType::Lpar) {
      if (!element()) return false;
    }
    return true;
  }
  bool indices() {
    while (index()) {
    }
    return true;
  }

  // A table's own list: indices, or elements (the parser reads the first
  // item as an element unless it is an index).
  bool list() {
    if (type() == TokenType::Lpar) {
      if (!elements()) return false;
    } else {
      indices();
    }
    return take(TokenType::Rpar);
  }

  // The parser reads a list of elements only after a type; before it come
  // the optional name, table, offset and `declare`, in that order.
  bool group() {
    take(TokenType::Var);
    if (type() == TokenType::Lpar && type(1) == TokenType::Table) {
      pos_ += 2;
      if (!index() || !take(TokenType::Rpar)) return false;
    }
    if (type() == TokenType::Lpar && type(1) == TokenType::Offset) {
      pos_ += 2;
      if (!constant_either() || !take(TokenType::Rpar)) return false;
    } else if (type() == TokenType::Lpar && starts_constant(1)) {
      if (!folded_constant()) return false;
    }
    take(TokenType::Declare);
    if (take(TokenType::ValueType)) {
      if (!elements()) return false;
    } else {
      take(TokenType::Func);
      indices();
    }
    return take(TokenType::Rpar);
  }

  const std::vector<wabt::Token>& tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

wabt::Result check_text_structure(wabt::WastLexer& lexer, wabt::Errors* errors) {
  std::vector<wabt::Token> tokens;
  for (;;) {
    tokens.push_back(lexer.GetToken());
    if (tokens.back().token_type() == TokenType::Eof) break;
  }
  const auto refuse = [&](const wabt::Token& at, const char* message) {
    errors->emplace_back(wabt::ErrorLevel::Error, at.loc, message);
    return wabt::Result::Error;
  };
  ElemGroupReader elem(tokens);
  // The keyword after each open parenthesis, innermost last.
  std::vector<TokenType> groups;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    switch (tokens[i].token_type()) {
      case TokenType::Bin:
      case TokenType::Quote:
        return refuse(tokens[i], "`module binary` and `module quote` are script forms, not a module");
      case TokenType::LparAnn:
        return refuse(tokens[i], "annotations are not enabled");
      case TokenType::Lpar: {
        const TokenType head = i + 1 < tokens.size() ? tokens[i + 1].token_type() : TokenType::Eof;
        if (head == TokenType::Elem) {
          const bool in_table = !groups.empty() && groups.back() == TokenType::Table;
          std::size_t fault = 0;
          if (!elem.read(i + 2, in_table, &fault)) {
            return refuse(tokens[fault < tokens.size() ? fault : tokens.size() - 1], "malformed element segment");
          }
        }
        groups.push_back(head);
        break;
      }
      case TokenType::Rpar:
        if (!groups.empty()) groups.pop_back();
        break;
      default:
        break;
    }
  }
  return wabt::Result::Ok;
}

namespace {

std::string over_bound(const char* what, std::size_t index, const char* verb, std::uint64_t count, const char* unit,
                       std::uint64_t bound) {
  return std::string(what) + " " + std::to_string(index) + " " + verb + " " + std::to_string(count) + " " + unit +
         "; at most " + std::to_string(bound) + " are allowed";
}

// Answers an error text when the limits start above the bound; caps the maximum.
std::string bound_limits(wabt::Limits& limits, const char* what, std::size_t index, const char* unit,
                         std::uint64_t bound) {
  if (limits.initial > bound) return over_bound(what, index, "starts with", limits.initial, unit, bound);
  if (!limits.has_max || limits.max > bound) {
    limits.has_max = true;
    limits.max = bound;
  }
  return {};
}

}  // namespace

std::string apply_resource_limits(wabt::Module& module) {
  for (std::size_t i = 0; i < module.memories.size(); ++i) {
    auto refused = bound_limits(module.memories[i]->page_limits, "memory", i, "pages", kMaxMemoryPages);
    if (!refused.empty()) return refused;
  }
  for (std::size_t i = 0; i < module.tables.size(); ++i) {
    auto refused = bound_limits(module.tables[i]->elem_limits, "table", i, "elements", kMaxTableElements);
    if (!refused.empty()) return refused;
  }
  for (std::size_t i = 0; i < module.funcs.size(); ++i) {
    // Summed wide: the declared counts are 32-bit each and may wrap.
    std::uint64_t locals = 0;
    for (const auto& decl : module.funcs[i]->local_types.decls()) locals += decl.second;
    if (locals > kMaxFunctionLocals) return over_bound("function", i, "declares", locals, "locals", kMaxFunctionLocals);
  }
  return {};
}

}  // namespace qm::sandbox
