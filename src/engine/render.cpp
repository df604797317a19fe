// Text renderings: the one-line infix form and the indented tree dump.
#include <ostream>
#include <sstream>

#include "engine/basicexpression.h"
#include "engine/nesting.h"

namespace zel {

namespace {

// Both renderings recurse once per level; below kMaxNesting levels a subtree
// is written as "..." rather than overflow the stack (the text of a tree
// that deep serves no reader anyway).
void WriteExpression(std::ostringstream& os, BasicExpression const& n, int depth = 1) {
  if (n.IsLeaf()) {
    os << n.Operand::ToString();
    return;
  }
  if (depth > kMaxNesting) {
    os << "...";
    return;
  }
  double c = n.GetCoeff();
  bool scaled = c != 1;  // NaN counts as different from 1
  if (scaled) os << "(" << c << "*(";
  const std::string symbol = n.optype == OTHER ? n.GetOpLabel() : std::string();
  if (n.nodes.size() >= 2) {
    const char* sep = n.optype == OTHER ? symbol.c_str() : OperatorSeparator(n.optype);
    for (size_t i = 0; i < n.nodes.size(); ++i) {
      if (i > 0) os << sep;
      os << "(";
      WriteExpression(os, *n.nodes[i], depth + 1);
      os << ")";
    }
  } else {
    os << (n.optype == OTHER ? symbol.c_str() : OperatorPrefix(n.optype));
    if (n.nodes.size() == 1) {
      os << "(";
      WriteExpression(os, *n.nodes[0], depth + 1);
      os << ")";
    } else {
      os << "(NOARG)";
    }
  }
  if (scaled) os << "))";
}

void WriteTree(std::ostringstream& os, BasicExpression const& n, int indent, int step,
               int depth = 1) {
  const std::string pad(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
  if (n.IsLeaf()) {
    os << pad << n.Operand::ToString();
    return;
  }
  if (depth > kMaxNesting) {
    os << pad << "...";
    return;
  }
  os << pad << "OP[" << n.optype << "](" << std::endl;
  for (size_t i = 0; i < n.nodes.size(); ++i) {
    WriteTree(os, *n.nodes[i], indent + step, step, depth + 1);
    if (i + 1 < n.nodes.size()) os << ",";
    os << std::endl;
  }
  os << pad << ")";
}

}  // namespace

std::string BasicExpression::ToString() const {
  std::ostringstream os;
  WriteExpression(os, *this);
  return os.str();
}

std::string BasicExpression::PrintTree(int indent, int step) const {
  std::ostringstream os;
  WriteTree(os, *this, indent, step);
  return os.str();
}

}  // namespace zel
