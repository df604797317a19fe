// Memory per node: the peak resident memory that building (through a Chain)
// and simplifying a sum of about one million nodes adds to the process,
// divided by the nodes of the simplified tree; and the sizes of the node
// types.  The peak includes the benchmark's list of terms and the transient
// indexes of the Chain and of the simplifier.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/expression.h"
#include "peer_build.h"

namespace {

// Resident memory now, in bytes (VmRSS), and the peak so far (VmHWM).
long long StatusBytes(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key))) * 1024;
  return -1;
}

std::size_t Nodes(zel::BasicExpression const& n) {
  std::size_t c = 1;
  for (auto const& ch : n.nodes) c += Nodes(*ch);
  return c;
}

zel::Expression Build(int terms) {
  return zelbench::BuildSimplified(zelbench::PeerTerms(terms, 1000000));
}

}  // namespace

int main(int argc, char** argv) {
  const int terms = argc > 1 ? std::atoi(argv[1]) : 286000;
  const long long before = StatusBytes("VmHWM:");
  zel::Expression e = Build(terms);
  const long long peak = StatusBytes("VmHWM:");
  const long long now = StatusBytes("VmRSS:");
  const std::size_t nodes = Nodes(*e);
  std::printf(
      "| nodes | peak RSS added (MB) | bytes per node (peak) | RSS held after (MB) | "
      "sizeof(BasicExpression) | sizeof(Operand) | sizeof(Expression) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| %zu | %.1f | %.0f | %.1f | %zu | %zu | %zu |\n", nodes, (peak - before) / 1e6,
              static_cast<double>(peak - before) / static_cast<double>(nodes), now / 1e6,
              sizeof(zel::BasicExpression), sizeof(zel::Operand), sizeof(zel::Expression));
  return 0;
}
