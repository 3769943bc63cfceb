"""How a run is shown: terminal tables, CSV files and charts, one module each."""
