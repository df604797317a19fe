// The compiled code of the package lives in two folders: engine/, the
// expression engine, which knows nothing of R, and r/, the bridge through
// which R calls it.  Makevars lists their objects.  This file holds no code:
// R's package checks look for a source file directly in src/.
