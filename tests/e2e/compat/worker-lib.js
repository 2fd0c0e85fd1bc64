self.answer = 42;
