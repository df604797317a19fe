# Model formulas R users fit, with the parameters their derivatives are taken
# by: nls self-start models, likelihoods, pharmacokinetics, finance, physics,
# growth and production models.  derivative_cases() gives, for each formula
# and parameter, the first and the second derivative as D() writes them.
# Read by bench/bench_canonical.R and by the package's value test.
derivative_formulas <- list(
  SSlogis = list(quote(Asym / (1 + exp((xmid - input) / scal))), c("Asym", "xmid", "scal")),
  SSmicmen = list(quote(Vm * input / (K + input)), c("Vm", "K")),
  SSasymp = list(quote(Asym + (R0 - Asym) * exp(-exp(lrc) * input)), c("Asym", "R0", "lrc")),
  SSasympOff = list(quote(Asym * (1 - exp(-exp(lrc) * (input - c0)))), c("Asym", "lrc", "c0")),
  SSasympOrig = list(quote(Asym * (1 - exp(-exp(lrc) * input))), c("Asym", "lrc")),
  SSgompertz = list(quote(Asym * exp(-b2 * b3^x)), c("Asym", "b2", "b3")),
  SSfpl = list(quote(A + (B - A) / (1 + exp((xmid - input) / scal))), c("A", "B", "xmid", "scal")),
  SSweibull = list(quote(Asym - Drop * exp(-exp(lrc) * x^pwr)), c("Asym", "Drop", "lrc", "pwr")),
  SSbiexp = list(quote(A1 * exp(-exp(lrc1) * input) + A2 * exp(-exp(lrc2) * input)),
                 c("A1", "lrc1", "A2", "lrc2")),
  SSfol = list(quote(Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * input) - exp(-exp(lKa) * input)) /
                       (exp(lKa) - exp(lKe))), c("lKe", "lKa", "lCl")),
  normal_loglik = list(quote(-log(sigma) - 0.5 * log(2 * pi) - (y - mu)^2 / (2 * sigma^2)),
                       c("mu", "sigma")),
  normal_density = list(quote(1 / (sigma * sqrt(2 * pi)) * exp(-(x - mu)^2 / (2 * sigma^2))),
                        c("mu", "sigma")),
  weibull_loglik = list(quote(log(k / lambda) + (k - 1) * log(x / lambda) - (x / lambda)^k),
                        c("k", "lambda")),
  weibull_density = list(quote(k / lambda * (x / lambda)^(k - 1) * exp(-(x / lambda)^k)),
                         c("k", "lambda")),
  gamma_loglik = list(quote((a - 1) * log(x) - x / b - a * log(b) - lgamma(a)), c("a", "b")),
  gamma_density = list(quote(x^(a - 1) * exp(-x / b) / (b^a * gamma(a))), c("a", "b")),
  logistic_loglik = list(quote(y * (b0 + b1 * x) - log(1 + exp(b0 + b1 * x))), c("b0", "b1")),
  logistic_prob = list(quote(1 / (1 + exp(-(b0 + b1 * x)))), c("b0", "b1")),
  poisson_loglik = list(quote(y * log(lambda) - lambda - lgamma(y + 1)), c("lambda")),
  poisson_regression = list(quote(y * (b0 + b1 * x) - exp(b0 + b1 * x)), c("b0", "b1")),
  exponential_loglik = list(quote(log(rate) - rate * x), c("rate")),
  lognormal_loglik = list(quote(-log(x * sigma * sqrt(2 * pi)) - (log(x) - mu)^2 / (2 * sigma^2)),
                          c("mu", "sigma")),
  probit_loglik = list(quote(y * log(pnorm(b0 + b1 * x)) + (1 - y) * log(1 - pnorm(b0 + b1 * x))),
                       c("b0", "b1")),
  student_t_loglik = list(quote(-(nu + 1) / 2 * log(1 + (x - mu)^2 / (nu * s^2)) - log(s)),
                          c("mu", "s")),
  negbin_loglik = list(quote(y * log(mu / (mu + theta)) + theta * log(theta / (mu + theta))),
                       c("mu", "theta")),
  one_compartment_iv = list(quote(Dose / V * exp(-CL / V * t)), c("CL", "V")),
  one_compartment_oral = list(quote(Dose * ka / (V * (ka - ke)) * (exp(-ke * t) - exp(-ka * t))),
                              c("ka", "ke", "V")),
  two_compartment = list(quote(A * exp(-alpha * t) + B * exp(-beta * t)), c("A", "alpha", "B", "beta")),
  one_compartment_infusion = list(quote(Dose / (Tinf * CL) * (1 - exp(-CL / V * Tinf)) *
                                          exp(-CL / V * (t - Tinf))), c("CL", "V")),
  emax = list(quote(E0 + Emax * C / (EC50 + C)), c("E0", "Emax", "EC50")),
  hill = list(quote(E0 + Emax * C^n / (EC50^n + C^n)), c("Emax", "EC50", "n")),
  michaelis_menten_inhibition = list(quote(Vmax * S / (Km * (1 + I / Ki) + S)), c("Vmax", "Km", "Ki")),
  monod = list(quote(mumax * S / (Ks + S)), c("mumax", "Ks")),
  black_scholes_call = list(quote(S * pnorm((log(S / K) + (r + sigma^2 / 2) * T) / (sigma * sqrt(T))) -
                                    K * exp(-r * T) * pnorm((log(S / K) + (r - sigma^2 / 2) * T) /
                                                              (sigma * sqrt(T)))),
                            c("S", "sigma", "r")),
  planck = list(quote(2 * h * nu^3 / c^2 / (exp(h * nu / (k * Temp)) - 1)), c("nu", "Temp")),
  arrhenius = list(quote(A * exp(-Ea / (R * Temp))), c("A", "Ea", "Temp")),
  cobb_douglas = list(quote(A * K^alpha * L^(1 - alpha)), c("alpha", "K", "L")),
  ces = list(quote(A * (delta * K^rho + (1 - delta) * L^rho)^(1 / rho)), c("delta", "rho")),
  von_bertalanffy = list(quote(Linf * (1 - exp(-k * (t - t0)))), c("Linf", "k", "t0")),
  richards = list(quote(A * (1 + nu * exp(-k * (t - t0)))^(-1 / nu)), c("A", "k", "nu")),
  gompertz_growth = list(quote(A * exp(-exp(-k * (t - t0)))), c("A", "k", "t0")),
  logistic_growth = list(quote(K / (1 + (K - N0) / N0 * exp(-r * t))), c("K", "r", "N0")),
  beverton_holt = list(quote(R0 * S / (1 + S / K)), c("R0", "K")),
  ricker = list(quote(a * S * exp(-b * S)), c("a", "b")),
  power_law = list(quote(a * x^b), c("a", "b")),
  projectile_height = list(quote(v0 * sin(theta) * t - g * t^2 / 2), c("v0", "theta", "t")),
  projectile_range = list(quote(v0^2 * sin(2 * theta) / g), c("v0", "theta")),
  pendulum_energy = list(quote(m * g * l * (1 - cos(theta)) + m * l^2 * omega^2 / 2), c("theta", "l")),
  damped_oscillator = list(quote(A * exp(-gamma * t) * cos(omega * t + phi)), c("gamma", "omega", "phi")),
  relativistic_energy = list(quote(m * c^2 / sqrt(1 - v^2 / c^2)), c("v", "m")),
  gravitation = list(quote(G * M * m / r^2), c("r"))
)

# One case per formula, parameter and order (1 or 2): the formula's name, the
# parameter, the order and the derivative as D() gives it.
derivative_cases <- function(formulas = derivative_formulas) {
  cases <- list()
  for (name in names(formulas)) {
    f <- formulas[[name]][[1]]
    for (p in formulas[[name]][[2]]) {
      d1 <- D(f, p)
      d2 <- D(d1, p)
      cases[[length(cases) + 1]] <- list(name = name, param = p, order = 1L, expr = d1)
      cases[[length(cases) + 1]] <- list(name = name, param = p, order = 2L, expr = d2)
    }
  }
  cases
}

# Points at which every variable of a case is given a value in (0.2, 0.9),
# the same for every system compared; a point where D()'s own result is not
# finite is not used.
derivative_points <- function(expr, n = 5, seed = 1) {
  vars <- all.vars(expr)
  set.seed(seed)
  lapply(seq_len(n), function(i) as.list(setNames(runif(length(vars), 0.2, 0.9), vars)))
}

derivative_value <- function(e, p) {
  v <- suppressWarnings(tryCatch(eval(e, p, baseenv()), error = function(err) NaN))
  if (!is.numeric(v) || length(v) != 1L) NaN else as.numeric(v)
}

# Nodes of an R expression: every symbol, number and call counts 1 (a call
# for its function, besides its arguments); the parentheses R keeps as calls
# to `(` count nothing.
count_nodes <- function(e) {
  if (is.call(e)) {
    args <- as.list(e)[-1]
    n <- sum(vapply(args, count_nodes, 0))
    if (identical(e[[1]], as.name("("))) return(n)
    return(1 + n)
  }
  1
}
