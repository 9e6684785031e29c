#pragma once

// Fills the REPL's model list and detection seams from the model catalog:
// its entries, the provider each switches to, the key variables to ask for,
// and the catalog's test of a picked entry. Idempotent.
namespace vek::repl {

void wire_catalog();

}  // namespace vek::repl
