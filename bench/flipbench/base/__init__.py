"""The bottom layer: the configuration, plain records and the rules every
other layer shares. It imports nothing of the package above it."""
