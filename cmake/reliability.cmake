# Fuzzing, soak and fault tests.
