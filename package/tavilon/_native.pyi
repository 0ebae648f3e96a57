# Types of the package's compiled helpers (tavilon._native), written by hand: each unit
# of package/native/ adds the functions it registers.
