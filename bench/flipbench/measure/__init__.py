"""What a run measures: one visit of the load generator with the server's
figures and the interference seen meanwhile, the primitives' limits, the
memory steps, the per-visit probes, and the runners of the families that
measure themselves, each returning its raw results."""
