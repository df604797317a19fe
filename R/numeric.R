# Numbers and structure: evaluation over vectors, ranges over boxes, bound
# tightening, convexity, the parts of a sum, expansion and substitution.
# Documented in man/evaluator.Rd, man/bounds.Rd, man/parts.Rd and
# man/expand.Rd.

# An input these functions refuse: a condition of class tarn_input_error,
# as the compiled routines raise for theirs.
numeric_error <- function(message, call) {
  structure(class = c("tarn_input_error", "tarn_error", "error", "condition"),
            list(message = message, call = call))
}

# The one language object that expr stands for: a call, symbol or number
# itself, the only element of an expression vector, the right-hand side of a
# formula, the body of a function, or a string parsed.
as_language <- function(expr, call) {
  if (is.expression(expr)) {
    if (length(expr) != 1L) {
      stop(numeric_error(paste0("expected one expression, not an expression vector of length ",
                                length(expr)), call))
    }
    return(expr[[1L]])
  }
  if (inherits(expr, "formula")) return(expr[[length(expr)]])
  if (is.function(expr)) {
    if (is.primitive(expr)) {
      stop(numeric_error("a primitive function has no body to work on", call))
    }
    return(body(expr))
  }
  if (is.character(expr) && !is.object(expr)) {
    if (length(expr) != 1L) {
      stop(numeric_error(paste0("expected one string, not ", length(expr)), call))
    }
    return(parse_one(expr, call))
  }
  if (is.call(expr) || is.name(expr) || (is.numeric(expr) && !is.object(expr) && length(expr) == 1L)) {
    return(expr)
  }
  stop(numeric_error(
    paste0("cannot use ", describe_object(expr), "; expected a call, a symbol, a number, ",
           "an expression vector, a character string, a formula or a function"),
    call
  ))
}

parse_one <- function(s, call) {
  if (is.na(s)) stop(numeric_error("cannot parse NA_character_", call))
  parsed <- tryCatch(
    parse(text = s, keep.source = FALSE),
    error = function(err) {
      stop(numeric_error(paste0("cannot parse \"", s, "\": ", conditionMessage(err)), call))
    }
  )
  if (length(parsed) != 1L) {
    stop(numeric_error(paste0("a string must hold exactly one expression, not ",
                              length(parsed), ": \"", s, "\""), call))
  }
  parsed[[1L]]
}

# f applied to every language object in expr, returned in expr's kind.
map_language <- function(expr, f, call) {
  if (is.expression(expr)) {
    for (i in seq_along(expr)) expr[[i]] <- f(expr[[i]])
    return(expr)
  }
  if (inherits(expr, "formula")) {
    expr[[length(expr)]] <- f(expr[[length(expr)]])
    return(expr)
  }
  if (is.function(expr)) {
    if (is.primitive(expr)) stop(numeric_error("a primitive function has no body to work on", call))
    body(expr) <- f(body(expr))
    return(expr)
  }
  if (is.character(expr) && !is.object(expr)) {
    expr[] <- vapply(expr, function(s) exact_text(f(parse_one(s, call))), "", USE.NAMES = FALSE)
    return(expr)
  }
  f(as_language(expr, call))
}

# lower and upper as named double vectors.
check_box <- function(lower, upper, call) {
  one <- function(v, what) {
    if (is.null(v)) return(numeric(0))
    if (!is.numeric(v) || is.object(v)) {
      stop(numeric_error(paste0("'", what, "' must be a named numeric vector"), call))
    }
    if (length(v) > 0L && (is.null(names(v)) || any(is.na(names(v)) | names(v) == ""))) {
      stop(numeric_error(paste0("every element of '", what, "' must be named by its variable"),
                         call))
    }
    if (anyDuplicated(names(v))) {
      stop(numeric_error(paste0("'", what, "' names a variable twice"), call))
    }
    if (anyNA(v)) stop(numeric_error(paste0("'", what, "' must not contain NA"), call))
    storage.mode(v) <- "double"
    v
  }
  lower <- one(lower, "lower")
  upper <- one(upper, "upper")
  both <- intersect(names(lower), names(upper))
  bad <- both[lower[both] > upper[both]]
  if (length(bad)) {
    stop(numeric_error(paste0("lower bound above upper bound for ",
                              paste0("'", bad, "'", collapse = ", ")), call))
  }
  list(lower = lower, upper = upper)
}

# ---- evaluation ------------------------------------------------------------------

evaluator <- function(expr, vars = NULL, threads = getOption("tarn.threads", 2L)) {
  call <- sys.call()
  e <- as_language(expr, call)
  # pi is R's constant, as derivative() takes it, unless vars names it
  if (is.null(vars)) vars <- setdiff(all.vars(e), "pi")
  if (!is.character(vars) || anyNA(vars) || any(vars == "") || anyDuplicated(vars)) {
    stop(numeric_error("'vars' must be distinct variable names", call))
  }
  shown <- e
  if (!("pi" %in% vars) && "pi" %in% all.vars(e)) {
    e <- do.call(substitute, list(e, list(pi = base::pi)))
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1) {
    stop(numeric_error("'threads' must be a positive number", call))
  }
  threads <- as.integer(threads)
  pointer <- .Call(C_tarn_evaluator, e, vars, call)
  # The body calls the compiled routine directly, every object it needs held
  # in the call itself, so that no argument name can shadow one of them and a
  # call costs little more than the routine, which raises the errors itself.
  args <- lapply(vars, as.name)
  values <- as.call(c(list(base::list), args))
  run <- bquote(.(base::.Call)("tarn_evaluate", .(pointer), .(call("quote", e)), .(vars), .(values),
                               .(threads), .(base::sys.call)(), PACKAGE = "tarn"))
  if (length(vars)) {
    missing_any <- Reduce(function(a, b) call("||", a, b),
                          lapply(args, function(v) as.call(list(base::missing, v))))
    run <- bquote(if (.(missing_any)) {
      .(evaluator_missing)(.(vars), .(base::sys.call)(), .(base::environment)())
    } else .(run))
  }
  f <- function() NULL
  arguments <- rep(list(quote(expr = )), length(vars))
  names(arguments) <- vars
  formals(f) <- arguments
  body(f) <- run
  environment(f) <- list2env(list(expression = shown), parent = asNamespace("tarn"))
  structure(f, class = c("tarn_evaluator", "function"))
}

evaluator_missing <- function(vars, call, env) {
  for (v in vars) {
    if (eval(call("missing", as.name(v)), env)) break
  }
  stop(numeric_error(paste0("argument '", v, "' is missing"), call))
}

print.tarn_evaluator <- function(x, ...) {
  e <- get("expression", envir = environment(x))
  cat("<tarn evaluator> function(", paste(names(formals(x)), collapse = ", "), ")\n", sep = "")
  cat("  ", deparse1(e, collapse = " "), "\n", sep = "")
  invisible(x)
}

# ---- ranges and bound tightening -------------------------------------------------

bounds <- function(expr, lower = NULL, upper = NULL, simplify = FALSE) {
  call <- sys.call()
  e <- as_language(expr, call)
  box <- check_box(lower, upper, call)
  if (!is.logical(simplify) || length(simplify) != 1L || is.na(simplify)) {
    stop(numeric_error("'simplify' must be TRUE or FALSE", call))
  }
  .Call(C_tarn_bounds, e, box$lower, box$upper, simplify, call)
}

# A constraint as list(body, lo, hi): lo <= body <= hi.
read_constraint <- function(con, call) {
  if (inherits(con, "formula")) con <- con[[length(con)]]
  if (is.character(con) && length(con) == 1L) con <- parse_one(con, call)
  if (is.expression(con) && length(con) == 1L) con <- con[[1L]]
  ops <- c("<=", "<", ">=", ">", "==")
  if (!is.call(con) || !is.name(con[[1L]]) || !(as.character(con[[1L]]) %in% ops) ||
      length(con) != 3L) {
    stop(numeric_error(paste0("a constraint must compare two expressions with <=, >=, == ",
                              "(or < and >), not ", deparse1(con, collapse = " ")), call))
  }
  op <- as.character(con[[1L]])
  lhs <- con[[2L]]
  rhs <- con[[3L]]
  number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x)
  if (number(rhs)) {
    body <- lhs
    b <- as.double(rhs)
  } else if (number(lhs)) {
    body <- rhs
    b <- as.double(lhs)
    op <- switch(op, "<=" = ">=", "<" = ">", ">=" = "<=", ">" = "<", op)
  } else {
    body <- call("-", lhs, rhs)
    b <- 0
  }
  switch(op,
    "<=" = , "<" = list(body, -Inf, b),
    ">=" = , ">" = list(body, b, Inf),
    "==" = list(body, b, b)
  )
}

tighten <- function(constraints, lower = NULL, upper = NULL) {
  call <- sys.call()
  if (inherits(constraints, "formula") || is.call(constraints) ||
      (is.character(constraints) && length(constraints) == 1L)) {
    constraints <- list(constraints)
  }
  if (is.expression(constraints)) constraints <- as.list(constraints)
  if (!is.list(constraints)) {
    stop(numeric_error("'constraints' must be a list of constraints", call))
  }
  read <- lapply(constraints, read_constraint, call = call)
  box <- check_box(lower, upper, call)
  bodies <- lapply(read, `[[`, 1L)
  lo <- vapply(read, `[[`, 0, 2L)
  hi <- vapply(read, `[[`, 0, 3L)
  .Call(C_tarn_tighten, bodies, lo, hi, box$lower, box$upper, call)
}

# ---- structure ---------------------------------------------------------------------

convexity <- function(expr, lower = NULL, upper = NULL) {
  call <- sys.call()
  e <- as_language(expr, call)
  box <- check_box(lower, upper, call)
  .Call(C_tarn_convexity, e, box$lower, box$upper, call)
}

parts <- function(expr) {
  call <- sys.call()
  e <- as_language(expr, call)
  numbers <- .Call(C_tarn_parts, e, call)
  nonlinear <- .Call(C_tarn_nonlinear, e, call)
  linear <- numbers$linear
  if (is.null(names(linear))) names(linear) <- character(0)
  list(constant = numbers$constant, linear = linear,
       nonlinear = map_language(expr, function(ignored) nonlinear, call))
}

is_linear <- function(expr) {
  call <- sys.call()
  e <- as_language(expr, call)
  .Call(C_tarn_parts, e, call)$is_linear
}

quadratic_terms <- function(expr) {
  call <- sys.call()
  e <- as_language(expr, call)
  numbers <- .Call(C_tarn_parts, e, call)
  # each pair in the order the input names its variables
  order <- all.vars(e)
  swap <- match(numbers$var1, order) > match(numbers$var2, order)
  var1 <- ifelse(swap, numbers$var2, numbers$var1)
  var2 <- ifelse(swap, numbers$var1, numbers$var2)
  data.frame(var1 = as.character(var1), var2 = as.character(var2), coef = numbers$coef,
             stringsAsFactors = FALSE)
}

expand <- function(expr) {
  call <- sys.call()
  map_language(expr, function(e) .Call(C_tarn_expand, e, call), call)
}

subst <- function(expr, ...) {
  call <- sys.call()
  values <- list(...)
  if (length(values) == 0L) return(simplify(expr))
  if (is.null(names(values)) || any(names(values) == "") || anyDuplicated(names(values))) {
    stop(numeric_error("every replacement must be named by the variable it replaces", call))
  }
  values <- lapply(values, function(v) {
    if (is.character(v)) return(parse_one(v, call))
    as_language(v, call)
  })
  replace <- function(e) {
    simplify_language(do.call(substitute, list(e, values)), TRUE, call)
  }
  map_language(expr, replace, call)
}
