"""How often and in which order: the rounds of visits, the executor that
runs row plans, the progress line and the time for repeats."""
