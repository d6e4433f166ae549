# Writes OUT, a source file that holds the contract surface document IN as constant text.
file(READ "${IN}" content)
string(FIND "${content}" ")surface\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "contract surface document holds the raw string delimiter")
endif()
file(WRITE "${OUT}" "// Generated from contract_surface.json; do not edit.\n#include \"mcpserver/schema.h\"\n\nnamespace darovidiz::mcpserver {\n\nstd::string_view ContractSurfaceDocument() {\n  static constexpr char kText[] = R\"surface(${content})surface\";\n  return std::string_view(kText, sizeof(kText) - 1);\n}\n\n}  // namespace darovidiz::mcpserver\n")
