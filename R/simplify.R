# The R front end: accepts the kinds of objects users hand a simplifier and
# returns the same kind.  Documented in man/simplify.Rd.
simplify <- function(expr, tidy = TRUE) {
  # A call or a symbol goes straight to the compiled routine, which checks
  # tidy; a failure comes back as its classed condition (an object, which no
  # result is), signalled here as a condition of this call.
  if ((is.call(expr) || is.name(expr)) && !is.object(expr)) {
    r <- .Call(C_simplify_call, expr, tidy)
    if (is.object(r)) signal_failure(r, sys.call())
    return(r)
  }
  call <- sys.call()
  if (!is.logical(tidy) || length(tidy) != 1L || is.na(tidy)) {
    stop(simplify_error("'tidy' must be TRUE or FALSE", call))
  }
  one <- function(e) simplify_language(e, tidy, call)
  # A part of a container (an element of an expression vector, a function's
  # body, a formula's side): what is no language object comes back as it is.
  part <- function(e) if (is_language(e)) one(e) else e

  if (is.expression(expr)) {
    for (i in seq_along(expr)) {
      s <- part(expr[[i]])
      if (!is.null(s)) expr[[i]] <- s
    }
    return(expr)
  }
  if (inherits(expr, "formula")) {
    if (!is.call(expr) || length(expr) < 2L) {
      stop(simplify_error(paste0("cannot simplify ", describe_object(expr),
                                 ", which is no formula call"), call))
    }
    # The right-hand side is the last element, with or without a left side;
    # assigning it keeps the class and the environment.
    s <- part(expr[[length(expr)]])
    if (!is.null(s)) expr[[length(expr)]] <- s
    return(expr)
  }
  if (is.function(expr)) {
    if (is.primitive(expr)) {
      stop(simplify_error("cannot simplify a primitive function, which has no body", call))
    }
    b <- body(expr)
    if (!is.null(b)) body(expr) <- part(b)
    return(expr)
  }
  if (is.character(expr) && !is.object(expr)) {
    expr[] <- vapply(expr, function(s) simplify_text(s, tidy, call), "", USE.NAMES = FALSE)
    return(expr)
  }
  if (is.call(expr) || is.name(expr) || (is.numeric(expr) && !is.object(expr))) {
    return(one(expr))
  }
  stop(simplify_error(
    paste0("cannot simplify ", describe_object(expr), "; expected a call, a symbol, a number, ",
           "an expression vector, a character string, a formula or a function"),
    call
  ))
}

# A symbol, a call or a plain number of length one or more: what the
# compiled routine takes.
is_language <- function(e) {
  is.call(e) || (is.name(e) && !identical(e, quote(expr = ))) ||
    (is.numeric(e) && !is.object(e) && length(e) > 0L)
}

# One language object through the compiled routine, whose failures come back
# as classed conditions, signalled as conditions of the user's call: nothing
# is spent on handlers when it succeeds.
simplify_language <- function(e, tidy, call) {
  r <- .Call(C_simplify_call, e, tidy)
  if (is.object(r)) signal_failure(r, call)
  r
}

# Signals the condition a compiled routine handed back, with call as its call.
signal_failure <- function(cond, call) {
  cond$call <- call
  stop(cond)
}

# A string: parsed as one expression, simplified, deparsed back.
simplify_text <- function(s, tidy, call) {
  if (is.na(s)) stop(simplify_error("cannot simplify NA_character_", call))
  parsed <- tryCatch(
    parse(text = s, keep.source = FALSE),
    error = function(err) {
      stop(simplify_error(paste0("cannot parse \"", s, "\": ", conditionMessage(err)), call))
    }
  )
  if (length(parsed) != 1L) {
    stop(simplify_error(
      paste0("a string must hold exactly one expression, not ", length(parsed), ": \"", s, "\""),
      call
    ))
  }
  result <- simplify_language(parsed[[1L]], tidy, call)
  exact_text(result)
}

# The text of a result that R reads back as the same value: every double
# written with the fewest digits (15 to 17) that give back the very same
# double, a negative number that is the base of a power in parentheses
# (-5^y would be read as -(5^y)), backquotes wherever a name needs them.
# R's deparse writes 15 digits, exact for most numbers; only the others are
# marked with a placeholder name and written here.
exact_text <- function(e) {
  numbers <- numeric(0)
  prefix <- "._n"
  mark <- function(x) {
    if (is.call(x)) {
      if (identical(x[[1L]], as.name("^")) && length(x) == 3L && is_negative_number(x[[2L]])) {
        x[[2L]] <- call("(", x[[2L]])
      }
      for (i in seq_along(x)) {
        # an empty argument cannot be bound to a variable, and assigning NULL
        # would drop the argument
        if (identical(x[[i]], quote(expr = )) || is.null(x[[i]])) next
        x[[i]] <- mark(x[[i]])
      }
      return(x)
    }
    if (is.double(x) && length(x) == 1L && is.null(attributes(x)) && is.finite(x) &&
        as.numeric(sprintf("%.15g", x)) != x) {
      numbers[[length(numbers) + 1L]] <<- x
      return(as.name(paste0(prefix, length(numbers), "_")))
    }
    x
  }
  marked <- tryCatch(mark(e), error = function(err) NULL)
  # too deep for the walk: every number with 17 digits
  if (is.null(marked)) return(deparse1(e, collapse = " ", backtick = TRUE, control = exact_control))
  if (length(numbers) == 0L) return(deparse1(marked, collapse = " ", backtick = TRUE))
  text <- deparse1(marked, collapse = " ", backtick = TRUE)
  pattern <- paste0("\\Q", prefix, "\\E([0-9]+)_")
  found <- gregexpr(pattern, text, perl = TRUE)[[1L]]
  pieces <- regmatches(text, list(found))[[1L]]
  index <- as.integer(substr(pieces, nchar(prefix) + 1L, nchar(pieces) - 1L))
  # a string in the result that looks like a mark: no substitution is safe
  if (!identical(sort(index), seq_along(numbers))) {
    return(deparse1(e, collapse = " ", backtick = TRUE, control = exact_control))
  }
  regmatches(text, list(found)) <- list(vapply(numbers[index], number_text, ""))
  text
}

# deparse1's own control, with 17 digits
exact_control <- c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")

is_negative_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && (x < 0 || (x == 0 && 1 / x < 0))
}

# The shortest of 15, 16 or 17 significant digits that reads back as v.
number_text <- function(v) {
  for (digits in 15:16) {
    s <- sprintf("%.*g", digits, v)
    if (as.numeric(s) == v) return(s)
  }
  sprintf("%.17g", v)
}

# An input the front end refuses: a condition of class tarn_input_error.
simplify_error <- function(message, call) {
  structure(class = c("tarn_input_error", "tarn_error", "error", "condition"),
            list(message = message, call = call))
}

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  cls <- class(x)
  what <- paste0("an object of class \"", paste(cls, collapse = "\", \""), "\"")
  if (is.atomic(x) && length(x) != 1L) what <- paste0(what, " of length ", length(x))
  what
}
