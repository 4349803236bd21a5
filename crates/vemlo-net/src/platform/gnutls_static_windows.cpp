// GnuTLS's header declares its allocator variables __declspec(dllimport) on
// Windows whatever kind of library is linked, so a call of gnutls_free goes
// through the import pointer __imp_gnutls_free, which only a DLL's import
// library defines. This build links the static library, which holds the
// variable itself; the pointer to it is defined here. (The header is not
// included: its declaration is the dllimport one.)
extern "C" {
extern void (*gnutls_free)(void*);
void (**__imp_gnutls_free)(void*) = &gnutls_free;
}
