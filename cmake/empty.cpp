// The precompiled header of vek's modules is built beside this empty source.
