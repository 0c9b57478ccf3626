"""CUnit automated-mode runs, read, judged and rendered for their readers: reading a results file
(results), the verdict on a run (verdict), its JUnit file (junit), its HTML pages (pages), files
written whole or not at all (files), and the run command over both programs (run)."""
