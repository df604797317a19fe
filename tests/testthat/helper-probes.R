# The compiled test hooks: one conversion at a time, without the simplifier.
convert <- function(e) .Call(tarn:::C_convert_probe, e)
build <- function(layout) .Call(tarn:::C_build_probe, layout)
# The text R prints for a language object, on one line.
text_of <- function(e) deparse1(e, collapse = " ")
