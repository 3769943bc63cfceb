# The comparison tool: load generator and orchestrator. Its tests carry the
# label bench besides e2e; the label is set on their own directory.
add_subdirectory(bench)
