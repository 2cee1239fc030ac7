// What the tests expect of a refusal because a running program holds a
// game's folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tovira::prueba {

// Whether the refusal `dado` is `texto` followed by what holds the folder:
// " (en uso por «{programa}», proceso {pid})".
inline ::testing::AssertionResult con_quien_la_usa(const std::string& dado, const std::string& texto) {
  const std::string inicio = texto + " (en uso por «";
  if (dado.starts_with(inicio) && dado.ends_with(")") && dado.find("», proceso ", inicio.size()) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "«" << dado << "» is not «" << texto << "» followed by its holder";
}

}  // namespace tovira::prueba
