# The R front end: accepts the kinds of objects users hand a simplifier and
# returns the same kind.  Documented in man/simplify.Rd.
simplify <- function(expr, tidy = TRUE) {
  call <- sys.call()
  if (!is.logical(tidy) || length(tidy) != 1L || is.na(tidy)) {
    stop(simplify_error("'tidy' must be TRUE or FALSE", call))
  }
  one <- function(e) simplify_language(e, tidy, call)

  if (is.expression(expr)) {
    for (i in seq_along(expr)) expr[[i]] <- one(expr[[i]])
    return(expr)
  }
  if (inherits(expr, "formula")) {
    # The right-hand side is the last element, with or without a left side;
    # assigning it keeps the class and the environment.
    expr[[length(expr)]] <- one(expr[[length(expr)]])
    return(expr)
  }
  if (is.function(expr)) {
    if (is.primitive(expr)) {
      stop(simplify_error("cannot simplify a primitive function, which has no body", call))
    }
    body(expr) <- one(body(expr))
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

# One language object through the compiled routine, whose errors are raised
# again as errors of the user's call.
simplify_language <- function(e, tidy, call) {
  tryCatch(
    if (tidy) .Call(C_simplify_tidy, e) else .Call(C_simplify, e),
    error = function(err) stop(simplify_error(conditionMessage(err), call))
  )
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
  deparse1(simplify_language(parsed[[1L]], tidy, call), collapse = " ")
}

simplify_error <- function(message, call) {
  structure(class = c("tarn_error", "error", "condition"),
            list(message = message, call = call))
}

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  cls <- class(x)
  what <- paste0("an object of class \"", paste(cls, collapse = "\", \""), "\"")
  if (is.atomic(x) && length(x) != 1L) what <- paste0(what, " of length ", length(x))
  what
}
