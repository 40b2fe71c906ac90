/*
 * Draws uniform indexes from a generator per thread, so concurrent callers need no lock.
 */
#include "Harlix/component/resolver/random.h"

#include <random>

namespace harlix::component::resolver {

size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace harlix::component::resolver
