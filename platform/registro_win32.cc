// Por escribir.
