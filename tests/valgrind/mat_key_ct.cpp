// Run under valgrind's memcheck: the bytes of a secret mat key are marked undefined, so any
// branch or memory index that depends on them while it is compared is reported as "Conditional
// jump or move depends on uninitialised value(s)". The mat-key comparison must cause none;
// a comparison that stops at the first difference, run first, must cause one, which shows
// that the check sees what it is meant to see.
#include "board/board_store.hpp"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// What a careless comparison looks like: it returns at the first byte that differs.
[[gnu::noinline]] bool earlyExitEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

int failures = 0;

void fail(const char* what) {
  std::fprintf(stderr, "FAIL: %s\n", what);
  ++failures;
}

// Compares `secret` (its bytes marked undefined) with `guess` through `eq` and answers how
// many memcheck errors the comparison raised; `result` gets its (then defined) answer.
template <class Eq>
unsigned errorsOf(Eq eq, std::string secret, std::string_view guess, bool& result) {
  VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
  const unsigned before = VALGRIND_COUNT_ERRORS;
  bool r = eq(secret, guess);
  const unsigned after = VALGRIND_COUNT_ERRORS;
  // The verdict itself may be known: only how it was reached must not depend on the bytes.
  VALGRIND_MAKE_MEM_DEFINED(&r, sizeof r);
  result = r;
  return after - before;
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "this check must run under valgrind --tool=memcheck\n");
    return 2;
  }
  const std::string secret = "Qx7_kP2-mZ9aL4cVtR8bN1wE";  // 24 characters, a mat key's shape
  bool r = false;

  std::printf("control: a comparison that stops early, which memcheck must report just below\n");
  std::fflush(stdout);
  if (errorsOf(earlyExitEqual, secret, "Qx7_kP2-mZ9aL4cVtR8bN1wF", r) == 0)
    fail("memcheck did not see the early-exit comparison depend on the key");

  struct Guess {
    std::string text;
    bool equal;
  };
  const Guess guesses[] = {
      {secret, true},
      {"Ax7_kP2-mZ9aL4cVtR8bN1wE", false},  // differs in the first byte
      {"Qx7_kP2-mZ9aL4cVtR8bN1wF", false},  // differs in the last byte
      {"Qx7_kP2-mZ9a________________", false},
      {std::string(24, '\0'), false},
  };
  for (const auto& g : guesses) {
    if (errorsOf(board::matKeyEqual, secret, g.text, r) != 0) fail("the mat-key comparison depends on the key's bytes");
    if (r != g.equal) fail("the mat-key comparison answered wrongly");
  }
  // The same with the guess as the secret side: neither operand may steer the comparison.
  for (const auto& g : guesses) {
    if (errorsOf([](std::string_view a, std::string_view b) { return board::matKeyEqual(b, a); }, g.text, secret, r) != 0)
      fail("the mat-key comparison depends on the guess's bytes");
    if (r != g.equal) fail("the mat-key comparison answered wrongly (swapped)");
  }
  if (failures == 0) std::printf("mat-key comparison: no key-dependent branch in %zu comparisons\n", 2 * std::size(guesses));
  return failures == 0 ? 0 : 1;
}
