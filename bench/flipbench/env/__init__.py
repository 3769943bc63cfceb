"""The environment of a run: where it runs (CPU placement), the processes
it starts and reads, the servers and the peers' configurations, the
document root, and the rows of the families made ready to start."""
