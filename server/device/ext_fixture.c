/* A stand-in native extension for the gate's tests, built in variants:
   FIXTURE_ABI set exports the handshake returning it; unset, the library
   predates the handshake. */
#ifdef FIXTURE_ABI
unsigned int vnxm_ext_abi_version(void) { return FIXTURE_ABI; }
#endif
void vnxm_fixture_kernel(void) {}
