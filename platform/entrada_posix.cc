/*
 * Copies the arguments, stores them with fija_argumentos, then returns principal's result as exit
 * status.
 */
#include "platform/entrada.h"
#include "platform/sistema.h"

int main(int argc, char** argv) {
  std::vector<std::string> argumentos(argv, argv + argc);
  tvh::fija_argumentos(argumentos);
  return tvh::principal(std::move(argumentos));
}
