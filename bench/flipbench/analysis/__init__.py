"""What a run's results say: each row's statistics over its rounds,
tallyfan's rows, the limits over their runs, the targets judged, and the
report the exporters show."""
