-- Columns and rows of a table get shares of their own.
ALTER TABLE tessary_tables ADD COLUMN column_widths real[];
ALTER TABLE tessary_tables ADD COLUMN row_heights real[];
